// How rows without a declared key are addressed: a table's by its row id
// (listed with each row), a view's only through its INSTEAD OF triggers.
#include <gtest/gtest.h>

#include "harness.hpp"

using namespace apitest;

namespace {

// Edits rows that have no declared key through the HTTP endpoints and reads the outcome from the
// database file. SetUp builds one file with a table for each way a rowid can exist, be absent or
// be hidden by a column, plus a view with triggers and one without. It must create the file before
// opening it, and the id from that answer goes into each path that rows() makes. The tests send
// their edits through write(), which picks the single-row or the batch path and trims the answer
// so it can be compared exactly.
class RowKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    file_ = server_->dataDir() + "/test-user/keys.db";
    // The rows of log get the rowids 1, 2 and 3, and rows 2 and 3 are equal in both columns.
    // WITHOUT ROWID leaves pairs with no rowid at all, and in odd the declared column takes over
    // the name. The view shown passes the rowid on as n and has triggers for update and insert,
    // but none for delete.
    makeDatabase(file_,
                 "CREATE TABLE log(at TEXT, msg TEXT);"
                 "INSERT INTO log VALUES ('mon', 'a'), ('tue', 'b'), ('tue', 'b');"
                 "CREATE TABLE pairs(a TEXT, b TEXT, PRIMARY KEY (a, b)) WITHOUT ROWID;"
                 "INSERT INTO pairs VALUES ('x', 'y');"
                 "CREATE TABLE odd(rowid TEXT, v TEXT); INSERT INTO odd VALUES ('r1', 'v');"
                 "CREATE VIEW plain AS SELECT at, msg FROM log;"
                 "CREATE VIEW shown AS SELECT rowid AS n, msg FROM log;"
                 "CREATE TRIGGER shown_up INSTEAD OF UPDATE ON shown BEGIN"
                 "  UPDATE log SET msg = new.msg WHERE rowid = old.n; END;"
                 "CREATE TRIGGER shown_in INSTEAD OF INSERT ON shown BEGIN"
                 "  INSERT INTO log(at, msg) VALUES ('new', new.msg); END;");
    id_ = dbIdOf(server_->request("POST", "/api/databases/open", R"({"path":"keys.db"})"));
  }
  std::string rows(const std::string& table) { return "/api/databases/" + id_ + "/tables/" + table + "/rows"; }
  // The answer's body without its closing newline.
  Response write(const std::string& method, const std::string& table, const std::string& body) {
    // The suffix has six characters: "log/batch" is cut to "log" and becomes
    // …/tables/log/rows/batch.
    std::string target = table.ends_with("/batch") ? rows(table.substr(0, table.size() - 6)) + "/batch" : rows(table);
    auto res = server_->request(method, target, body);
    while (!res.body.empty() && res.body.back() == '\n') res.body.pop_back();
    return res;
  }

  std::unique_ptr<Server> server_;
  std::string file_, id_;
};

}  // namespace

TEST_F(RowKeys, ATableWithoutAKeyIsListedAndEditedByRowid) {
  // Two rows alike: the row id tells them apart, in the listing and the first page.
  auto listed = server_->get(rows("log") + "?sortBy=at&sortOrder=desc");
  EXPECT_NE(listed.body.find(R"({"at":"tue","msg":"b","rowid":2})"), std::string::npos) << listed.body;
  auto init = server_->get("/api/databases/" + id_ + "/tables/log/init").body;
  EXPECT_NE(init.find(R"("rowid":3})"), std::string::npos) << init;
  EXPECT_NE(init.find(R"("keyedByRowid":true)"), std::string::npos) << init;

  // The filter picks one of the two equal rows. An update that matched by column values would have
  // changed both, and the list below would read a,c,c.
  auto updated = write("PUT", "log", R"({"data":{"msg":"c"},"filters":{"rowid":3},"expected":{"msg":"b"}})");
  EXPECT_EQ(updated.body, R"({"updated":1})");
  EXPECT_EQ(sqliteQuery(file_, "SELECT group_concat(msg, ',') FROM log ORDER BY rowid"), "a,b,c\n");

  auto deleted = write("DELETE", "log", R"({"filters":{"rowid":1},"expected":{"at":"mon","msg":"a"}})");
  EXPECT_EQ(deleted.body, R"({"deleted":1})");
  // A row deleted elsewhere: the write meets nothing and says so.
  EXPECT_EQ(write("PUT", "log", R"({"data":{"msg":"z"},"filters":{"rowid":1}})").body, R"({"updated":0})");
  // The single-row PUT above answers a missing row with a count of 0; in a batch the same miss is
  // a conflict.
  auto batch = write("POST", "log/batch", R"({"updates":[{"data":{"msg":"z"},"filters":{"rowid":1}}],"deletes":[]})");
  EXPECT_EQ(batch.status, 409) << batch.body;
  // Rows 2 and 3 remain; only row 1 was deleted.
  EXPECT_EQ(sqliteQuery(file_, "SELECT count(*) FROM log"), "2\n");
}

TEST_F(RowKeys, ARowidKeyIsRefusedWhereThereIsNone) {
  struct Case {
    const char* method;
    const char* table;
    const char* body;
    int status;
    // Empty for the case that succeeds, whose body is then not searched for a code.
    const char* code;
  } cases[] = {
      {"PUT", "pairs", R"({"data":{"b":"z"},"filters":{"rowid":1}})", 400, "NO_ROWID"},
      {"DELETE", "pairs", R"({"filters":{"rowid":1}})", 400, "NO_ROWID"},
      {"PUT", "plain", R"({"data":{"msg":"z"},"filters":{"rowid":1}})", 400, "NO_WRITABLE_COLUMNS"},
      {"DELETE", "plain", R"({"filters":{"rowid":1}})", 400, "NO_ROWID"},
      {"POST", "pairs/batch", R"({"deletes":[{"filters":{"rowid":1}}],"updates":[]})", 400, "NO_ROWID"},
      // A column named rowid is a column like any other.
      {"PUT", "odd", R"({"data":{"v":"w"},"filters":{"rowid":"r1"}})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.table);
    auto res = write(c.method, c.table, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (*c.code) {
      // The quotes on both sides keep a longer code that merely contains this one from matching.
      EXPECT_NE(res.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << res.body;
    }
  }
  // Only the last case may write: pairs and log are as created, and v in odd has become 'w'.
  EXPECT_EQ(sqliteQuery(file_, "SELECT * FROM pairs; SELECT count(*) FROM log; SELECT v FROM odd"), "x|y\n3\nw\n");
  // Not listed where it addresses nothing.
  EXPECT_EQ(server_->get(rows("pairs")).body.find("rowid"), std::string::npos);
  // A search of the whole body is enough, because neither pairs nor plain has a column of that
  // name.
  EXPECT_EQ(server_->get(rows("plain")).body.find("rowid"), std::string::npos);
}

TEST_F(RowKeys, AViewIsWrittenOnlyThroughItsTriggers) {
  auto init = server_->get("/api/databases/" + id_ + "/tables/shown/init").body;
  // The list is not in order of creation: SetUp makes the update trigger before the insert
  // trigger.
  EXPECT_NE(init.find(R"("view":true,"insteadOf":["insert","update"])"), std::string::npos) << init;
  auto plain = server_->get("/api/databases/" + id_ + "/tables/plain/init").body;
  EXPECT_NE(plain.find(R"("view":true,"insteadOf":[])"), std::string::npos) << plain;

  // n is the rowid of log seen through the view, so the trigger's old.n is 2 and just that row of
  // log changes. The count is 1 although the view stores nothing itself.
  auto updated = write("PUT", "shown", R"({"data":{"msg":"via view"},"filters":{"n":2},"expected":{"msg":"b"}})");
  EXPECT_EQ(updated.body, R"({"updated":1})");
  // No row of the view has n = 99, so the trigger has nothing to fire for and the count is 0.
  EXPECT_EQ(write("PUT", "shown", R"({"data":{"msg":"q"},"filters":{"n":99}})").body, R"({"updated":0})");
  // Only msg is sent; the trigger supplies 'new' for the column at, and the row gets rowid 4.
  auto inserted = write("POST", "shown", R"({"data":{"msg":"added"}})");
  EXPECT_EQ(inserted.status, 201) << inserted.body;
  EXPECT_NE(inserted.body.find(R"("inserted":1)"), std::string::npos) << inserted.body;
  // No INSTEAD OF DELETE: the engine's refusal, named.
  auto refused = write("DELETE", "shown", R"({"filters":{"n":1}})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("VIEW_READ_ONLY"), std::string::npos) << refused.body;
  // The leading 'a' is row 1, which the refused delete left in place.
  EXPECT_EQ(sqliteQuery(file_, "SELECT group_concat(msg, ',') FROM log ORDER BY rowid"), "a,via view,b,added\n");
}

TEST_F(RowKeys, ACheckListIsOfferedAndHeldTo) {
  makeDatabase(server_->dataDir() + "/test-user/orders.db",
               "CREATE TABLE orders(id INTEGER PRIMARY KEY, status TEXT NOT NULL CHECK (status IN ('new', 'paid')));"
               "INSERT INTO orders VALUES (1, 'new');");
  // This test opens a second database on the same server; rows() and write() would address keys.db
  // through id_, so the paths are built from this one.
  std::string db =
      "/api/databases/" + dbIdOf(server_->request("POST", "/api/databases/open", R"({"path":"orders.db"})"));
  auto init = server_->get(db + "/tables/orders/init").body;
  // The choices are the values of the CHECK list, in the order in which it names them.
  EXPECT_NE(init.find(R"("writable":true,"choices":["new","paid"]})"), std::string::npos) << init;
  auto refused =
      server_->request("PUT", db + "/tables/orders/rows", R"({"data":{"status":"lost"},"filters":{"id":1}})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  // The message carries the text of the constraint, so the refusal comes from SQLite's own check.
  EXPECT_NE(refused.body.find("CHECK constraint failed: status IN"), std::string::npos) << refused.body;
  EXPECT_EQ(sqliteQuery(server_->dataDir() + "/test-user/orders.db", "SELECT status FROM orders"), "new\n");
}
