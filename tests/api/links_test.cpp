// Foreign keys both ways through the real binary, on a composite key that
// names no columns (so it points at the primary key) and a table spelled in
// another letter case.
#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"

using namespace apitest;

// Bodies are compared as exact text, so the order of links and members counts too. "REFERENCES
// Author" names no columns and differs in case, yet the answer must show author with first and
// last.
TEST(Links, ForeignKeysBothWaysIncludingACompositeKey) {
  Server server;
  // The open call below names just library.db, which the server finds in the test-user folder when
  // authentication is disabled.
  makeDatabase(server.dataDir() + "/test-user/library.db", R"sql(
    CREATE TABLE author(first TEXT, last TEXT, born INT, PRIMARY KEY(first, last));
    CREATE TABLE book(id INTEGER PRIMARY KEY, title TEXT, af TEXT, al TEXT, FOREIGN KEY(af, al) REFERENCES Author);
    CREATE TABLE review(id INTEGER PRIMARY KEY, book_id INT REFERENCES book(id), reply_to INT REFERENCES review);
  )sql");
  auto open = server.request("POST", "/api/databases/open", "{\"path\":\"library.db\"}");
  std::string id = dbIdOf(open);
  ASSERT_FALSE(id.empty()) << open.body;
  std::string base = "/api/databases/" + id + "/tables/";
  // One link must read the same from both ends, so each text is written once and used in the
  // "references" of one table and the "referencedBy" of the other.
  const std::string toAuthor =
      R"({"table":"book","columns":["af","al"],"refTable":"author","refColumns":["first","last"]})";
  const std::string toBook = R"({"table":"review","columns":["book_id"],"refTable":"book","refColumns":["id"]})";
  const std::string toReview = R"({"table":"review","columns":["reply_to"],"refTable":"review","refColumns":["id"]})";
  // review points at itself through reply_to, so toReview stands in both of its lists.
  struct Case {
    std::string table, body;
  } cases[] = {
      {"author", R"({"references":[],"referencedBy":[)" + toAuthor + "]}"},
      {"book", R"({"references":[)" + toAuthor + R"(],"referencedBy":[)" + toBook + "]}"},
      {"review", R"({"references":[)" + toBook + "," + toReview + R"(],"referencedBy":[)" + toReview + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto res = server.get(base + c.table + "/links");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body + "\n");
  }
  EXPECT_EQ(server.get(base + "nope/links").status, 404);
}

TEST(Links, RowsPointingAtARowAreCountedPerKeyInOneRequest) {
  Server server;
  makeDatabase(server.dataDir() + "/test-user/library.db", R"sql(
    CREATE TABLE author(first TEXT, last TEXT, PRIMARY KEY(first, last));
    CREATE TABLE book(id INTEGER PRIMARY KEY, af TEXT, al TEXT, FOREIGN KEY(af, al) REFERENCES author);
    CREATE TABLE review(id INTEGER PRIMARY KEY, book_id INT REFERENCES book(id), reply_to INT REFERENCES review);
    INSERT INTO author VALUES ('Ada', 'Lovelace'), ('Alan', 'Turing');
    INSERT INTO book VALUES (1, 'Ada', 'Lovelace'), (2, 'Ada', 'Lovelace'), (3, 'Alan', 'Turing');
    INSERT INTO review VALUES (1, 1, NULL), (2, 1, 1), (3, 2, 1), (4, 3, 2);
  )sql");
  std::string id = dbIdOf(server.request("POST", "/api/databases/open", "{\"path\":\"library.db\"}"));
  ASSERT_FALSE(id.empty());
  std::string base = "/api/databases/" + id + "/tables/";
  // Sends the row's values as v.<column>, where %3D is an encoded "=", and shortens the answer to
  // "table=count " for each key that points at the table.
  auto counts = [&](const std::string& table, const std::string& query) {
    auto res = server.get(base + table + "/references?" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    std::string out;
    // [^}]* keeps a match inside one JSON object, so a table is never paired with the count of the
    // next.
    std::regex count(R"re("table":"(\w+)","columns":\[[^\]]*\][^}]*"count":(\d+))re");
    for (std::sregex_iterator it(res.body.begin(), res.body.end(), count), end; it != end; ++it) {
      out += (*it)[1].str() + "=" + (*it)[2].str() + " ";
    }
    return out;
  };
  // The composite key, the plain one and the self-reference, each as the listing with f.<column> counts it.
  EXPECT_EQ(counts("author", "v.first=%3DAda&v.last=%3DLovelace"), "book=2 ");
  // Reviews 1 and 2 hold book_id 1; review 3 belongs to book 2 and review 4 to book 3.
  EXPECT_EQ(counts("book", "v.id=%3D1"), "review=2 ");
  // Reviews 2 and 3 reply to review 1.
  EXPECT_EQ(counts("review", "v.id=%3D1"), "review=2 ");
  // A NULL in the row (its value left out) counts 0; so does a row nothing points at.
  EXPECT_EQ(counts("author", "v.first=%3DAda"), "book=0 ");
  // Book 9 does not exist, and the answer is still 200 with a count of 0.
  EXPECT_EQ(counts("book", "v.id=%3D9"), "review=0 ");
  // A value for a column that book does not have leaves the answer unchanged.
  EXPECT_EQ(server.get(base + "book/references?v.id=%3D1").body,
            server.get(base + "book/references?v.id=%3D1&v.other=x").body);
}
