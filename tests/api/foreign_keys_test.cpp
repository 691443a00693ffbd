// The per-database setting "Enforce foreign keys" through the real binary:
// its default follows the file, a choice is kept for the user and the path,
// and row edits and the console follow it.
#include <gtest/gtest.h>

#include "harness.hpp"

using namespace apitest;

namespace {

const char* kLibrary = R"sql(
  CREATE TABLE author(id INTEGER PRIMARY KEY, name TEXT);
  CREATE TABLE book(id INTEGER PRIMARY KEY, title TEXT, author_id INT REFERENCES author(id) ON DELETE CASCADE);
  INSERT INTO author VALUES (1, 'Austen'), (2, 'Brontë'), (3, 'Eliot');
  INSERT INTO book VALUES (1, 'Emma', 1), (2, 'Persuasion', 1), (3, 'Jane Eyre', 2), (4, 'Middlemarch', 3);
)sql";

std::string openDb(Server& server, const std::string& path) {
  auto open = server.request("POST", "/api/databases/open", "{\"path\":\"" + path + "\"}");
  return "/api/databases/" + dbIdOf(open);
}

}  // namespace

TEST(ForeignKeys, FollowTheFileUntilChosenAndBindEditsAndTheConsole) {
  Server server;
  std::string file = server.dataDir() + "/test-user/library.db";
  makeDatabase(file, kLibrary);
  makeDatabase(server.dataDir() + "/test-user/plain.db", "CREATE TABLE t(x INT);");

  std::string db = openDb(server, "library.db");
  EXPECT_EQ(server.get(db + "/foreign-keys").body, "{\"enforced\":true,\"declared\":true,\"chosen\":false}\n");
  EXPECT_EQ(server.get(openDb(server, "plain.db") + "/foreign-keys").body,
            "{\"enforced\":false,\"declared\":false,\"chosen\":false}\n");

  // Enforced: deleting an author deletes the books pointing at it, and a
  // book cannot point at an author who does not exist.
  EXPECT_EQ(server.request("DELETE", db + "/tables/author/rows", R"({"filters":{"id":1}})").status, 200);
  EXPECT_EQ(sqliteQuery(file, "SELECT group_concat(id) FROM book;"), "3,4\n");
  EXPECT_NE(server.request("POST", db + "/tables/book/rows", R"({"data":{"title":"x","author_id":99}})").status, 200);
  auto console = server.request("POST", db + "/query", R"({"sql":"DELETE FROM author WHERE id = 2","confirm":true})");
  EXPECT_EQ(console.status, 200) << console.body;
  EXPECT_EQ(sqliteQuery(file, "SELECT group_concat(id) FROM book;"), "4\n");

  // Switched off: the choice holds for this path, also after opening it again.
  for (const char* body : {"{}", "{\"enforced\":1}", "not json"}) {
    EXPECT_EQ(server.request("PUT", db + "/foreign-keys", body).status, 400) << body;
  }
  EXPECT_EQ(server.request("PUT", db + "/foreign-keys", R"({"enforced":false})").body,
            "{\"enforced\":false,\"declared\":true,\"chosen\":true}\n");
  std::string again = openDb(server, "library.db");
  EXPECT_EQ(server.get(again + "/foreign-keys").body, "{\"enforced\":false,\"declared\":true,\"chosen\":true}\n");
  EXPECT_EQ(server.request("DELETE", again + "/tables/author/rows", R"({"filters":{"id":3}})").status, 200);
  EXPECT_EQ(sqliteQuery(file, "SELECT group_concat(id || ':' || author_id) FROM book;"), "4:3\n");
  // The settings answer keeps its documented members.
  EXPECT_EQ(server.get("/api/settings").body.find("foreignKeys"), std::string::npos);
}

// A broken key is named: the column, the value and where it should exist;
// switching enforcement on tells of the rows that already point at nothing.
TEST(ForeignKeys, BrokenKeysAreNamed) {
  Server server;
  std::string file = server.dataDir() + "/test-user/shop.db";
  makeDatabase(file,
               "CREATE TABLE customer(id INTEGER PRIMARY KEY, name TEXT);"
               "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INT REFERENCES customer(id));"
               "INSERT INTO customer VALUES (1, 'Ana');"
               "INSERT INTO orders VALUES (1, 1), (2, 7), (3, 8);");
  std::string db = openDb(server, "shop.db");
  ASSERT_EQ(server.request("PUT", db + "/foreign-keys", R"({"enforced":false})").status, 200);
  auto on = server.request("PUT", db + "/foreign-keys", R"({"enforced":true})");
  EXPECT_NE(on.body.find(R"("violations":[{"table":"orders","parent":"customer","count":2}])"), std::string::npos)
      << on.body;

  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* says;
  } cases[] = {
      {"POST", "/tables/orders/rows", R"({"data":{"customer_id":42}})", "customer_id = 42: customer has no row"},
      {"PUT", "/tables/orders/rows", R"({"data":{"customer_id":42},"filters":{"id":1}})",
       "customer_id = 42: customer has no row"},
      {"DELETE", "/tables/customer/rows", R"({"filters":{"id":1}})", "still point at this row (orders.customer_id)"},
      {"POST", "/tables/orders/rows/batch",
       R"({"updates":[{"data":{"customer_id":43},"filters":{"id":1}}],"deletes":[]})",
       "customer_id = 43: customer has no row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = server.request(c.method, db + c.target, c.body);
    EXPECT_EQ(res.status, 409) << res.body;
    EXPECT_NE(res.body.find(c.says), std::string::npos) << res.body;
  }
  EXPECT_EQ(sqliteQuery(file, "SELECT group_concat(customer_id) FROM orders; SELECT count(*) FROM customer"),
            "1,7,8\n1\n");
}
