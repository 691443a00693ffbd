// Foreign keys both ways through the real binary, on a composite key that
// names no columns (so it points at the primary key) and a table spelled in
// another letter case.
#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"

using namespace apitest;

TEST(Links, ForeignKeysBothWaysIncludingACompositeKey) {
  Server server;
  makeDatabase(server.dataDir() + "/test-user/library.db", R"sql(
    CREATE TABLE author(first TEXT, last TEXT, born INT, PRIMARY KEY(first, last));
    CREATE TABLE book(id INTEGER PRIMARY KEY, title TEXT, af TEXT, al TEXT, FOREIGN KEY(af, al) REFERENCES Author);
    CREATE TABLE review(id INTEGER PRIMARY KEY, book_id INT REFERENCES book(id), reply_to INT REFERENCES review);
  )sql");
  auto open = server.request("POST", "/api/databases/open", "{\"path\":\"library.db\"}");
  std::string id = dbIdOf(open);
  ASSERT_FALSE(id.empty()) << open.body;
  std::string base = "/api/databases/" + id + "/tables/";
  const std::string toAuthor =
      R"({"table":"book","columns":["af","al"],"refTable":"author","refColumns":["first","last"]})";
  const std::string toBook = R"({"table":"review","columns":["book_id"],"refTable":"book","refColumns":["id"]})";
  const std::string toReview = R"({"table":"review","columns":["reply_to"],"refTable":"review","refColumns":["id"]})";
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
