// The schema editor's endpoints through the real binary: preview answers the
// statements and changes nothing, apply runs them and the table lists follow,
// destructive changes need confirming, refusals carry a stable code.
#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"

using namespace apitest;

namespace {

// Sends schema changes as JSON to the preview and apply endpoints and checks their effect in the
// database file. SetUp creates a table with two people, opens the file and keeps the path of the
// opened database for post(). The tests compare the text of schema() before and after a call: it
// must stay equal after a preview or a refusal. After an apply they also read the table list and
// the column list from the server, which must agree with the new schema.
class SchemaApi : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    file_ = server_->dataDir() + "/test-user/s.db";
    makeDatabase(file_, R"sql(
      CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT UNIQUE, age INTEGER);
      INSERT INTO people VALUES (1, 'ann', 30), (2, 'bob', 40);
    )sql");
    auto open = server_->request("POST", "/api/databases/open", "{\"path\":\"s.db\"}");
    std::string id = dbIdOf(open);
    ASSERT_FALSE(id.empty()) << open.body;
    base_ = "/api/databases/" + id;
  }

  Response post(const std::string& what, const std::string& body) {
    return server_->request("POST", base_ + "/schema/" + what, body);
  }

  // Includes the stored SQL of each table and index, so an altered column shows up as well as a
  // dropped table.
  std::string schema() { return sqliteQuery(file_, "SELECT type, name, sql FROM sqlite_schema ORDER BY name"); }

  std::unique_ptr<Server> server_;
  std::string file_, base_;
};

TEST_F(SchemaApi, PreviewThenApplyCreatesTheTable) {
  // The default is SQL text, so the string brings its own single quotes inside the JSON.
  const std::string change = R"({"op":"createTable","table":"notes","strict":true,"columns":[
      {"name":"id","type":"INTEGER","primaryKey":true},
      {"name":"body","type":"TEXT","notNull":true,"default":"'empty'"}]})";
  std::string before = schema();
  auto preview = post("preview", change);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.body,
            "{\"statements\":[\"CREATE TABLE \\\"notes\\\" (\\\"id\\\" INTEGER PRIMARY KEY, \\\"body\\\" TEXT NOT NULL "
            "DEFAULT 'empty') STRICT\"],\"destructive\":false,\"rebuild\":false}\n");
  EXPECT_EQ(schema(), before);

  auto applied = post("apply", change);
  ASSERT_EQ(applied.status, 200) << applied.body;
  // Leaves out body, so the default must fill it. The row is written to the file by its path, not
  // through the server, and the count of 1 below has to include it.
  EXPECT_EQ(sqliteQuery(file_, "INSERT INTO notes (id) VALUES (1); SELECT body FROM notes"), "empty\n");
  // The table list (with its row counts) sees the new table at once.
  auto tables = server_->get(base_ + "/tables");
  EXPECT_NE(tables.body.find("{\"name\":\"notes\",\"rowCount\":1}"), std::string::npos) << tables.body;
}

TEST_F(SchemaApi, DestructiveChangesNeedConfirming) {
  // Dropping "name" needs a rebuild (it is UNIQUE); the row counts kept before must not outlive it.
  ASSERT_EQ(server_->get(base_ + "/tables").status, 200);
  // The closing brace is left off so that each call can end the object itself, with or without
  // "confirm".
  const std::string drop = R"({"op":"dropColumn","table":"people","column":"name")";
  auto preview = post("preview", drop + "}");
  ASSERT_EQ(preview.status, 200) << preview.body;
  // A preview needs no confirmation; it only reports that applying would.
  EXPECT_NE(preview.body.find("\"destructive\":true,\"rebuild\":true"), std::string::npos) << preview.body;

  std::string before = schema();
  auto refused = post("apply", drop + "}");
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("\"code\":\"CONFIRM_REQUIRED\""), std::string::npos) << refused.body;
  EXPECT_EQ(schema(), before);

  auto applied = post("apply", drop + ",\"confirm\":true}");
  ASSERT_EQ(applied.status, 200) << applied.body;
  // The rebuild must carry both rows over with their id and age.
  EXPECT_EQ(sqliteQuery(file_, "SELECT * FROM people ORDER BY id"), "1|30\n2|40\n");
  auto meta = server_->get(base_ + "/tables/people/schema");
  // Equal positions mean that the first "name" key in the answer is the one of the column id.
  EXPECT_EQ(meta.body.find("\"name\""), meta.body.find("\"name\":\"id\"")) << meta.body;
  EXPECT_EQ(meta.body.find("\"name\":\"name\""), std::string::npos) << meta.body;
  EXPECT_NE(server_->get(base_ + "/tables").body.find("\"rowCount\":2"), std::string::npos);
}

TEST_F(SchemaApi, RefusalsCarryACodeAndChangeNothing) {
  // All bodies go to apply, the endpoint that can change something. The dropTable case sends
  // "confirm" so that the missing table decides the answer, not the missing confirmation.
  struct Case {
    const char* body;
    int status;
    const char* code;
  } cases[] = {
      {"not json", 400, "INVALID_BODY"},
      {R"({"op":"explode"})", 400, "INVALID_CHANGE"},
      {R"({"op":"addColumn","table":"people","columns":[{"name":"x","default":"1); DROP TABLE people; --"}]})", 400,
       "INVALID_CHANGE"},
      {R"({"op":"addColumn","table":"people","columns":[{"name":"x","type":"TEXT; DROP TABLE people"}]})", 400,
       "INVALID_CHANGE"},
      {R"({"op":"createIndex","table":"people","index":{"name":"i","columns":["age"],"where":"age > 1; DROP TABLE people"}})",
       400, "INVALID_CHANGE"},
      {R"({"op":"renameColumn","table":"people","column":"nope","newName":"x"})", 404, "NOT_FOUND"},
      {R"({"op":"dropTable","table":"ghost","confirm":true})", 404, "NOT_FOUND"},
      // The engine's own refusal: STRICT tables take only its few type names.
      {R"({"op":"createTable","table":"s","strict":true,"columns":[{"name":"a","type":"VARCHAR"}]})", 400,
       "INVALID_CHANGE"},
      // Ages repeat: the unique index cannot be made.
      {R"({"op":"createIndex","table":"people","index":{"name":"u","columns":["age"],"unique":true}})", 409,
       "CONSTRAINT"},
  };
  // Gives cy the age of ann, 30, without which the unique index on age could be built.
  sqliteQuery(file_, "INSERT INTO people VALUES (3, 'cy', 30)");
  std::string before = schema();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post("apply", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << r.body;
    // If a DROP TABLE hidden in a default, type or condition ran, people would be missing from
    // this text.
    EXPECT_EQ(schema(), before);
  }
  // The id is well formed, 32 hex digits, but belongs to no database this test has opened.
  EXPECT_EQ(server_
                ->request("POST", "/api/databases/0123456789abcdef0123456789abcdef/schema/preview",
                          R"({"op":"dropTable","table":"people"})")
                .status,
            404);
}

}  // namespace
