// Databases as SQL text: a dump rebuilds the file it was taken from, as the
// sqlite3 shell reads it back.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "api/harness.hpp"
#include "util/text.hpp"

using namespace apitest;

namespace {

// Every storage class and the schema forms a dump must carry over.
constexpr const char* kFixture = R"sql(
CREATE TABLE kinds(id INTEGER PRIMARY KEY AUTOINCREMENT, i, r, t, b, n);
INSERT INTO kinds(i, r, t, b, n) VALUES
  (9223372036854775807, 1.0, 'it''s "quoted"', X'00FF10', NULL),
  (-9223372036854775808, 0.1, 'two
lines', X'', NULL),
  (0, 1e999, '中文 テキスト', zeroblob(3), NULL),
  (1, -1e999, CAST(X'610062' AS TEXT), NULL, NULL),
  (2, 2.5e-300, '', 'text', 1.5);
CREATE TABLE "odd ""name"""(k TEXT PRIMARY KEY, v INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO "odd ""name"""VALUES ('a', 1), ('b', 2);
CREATE TABLE strict_t(id INTEGER PRIMARY KEY, x REAL, y TEXT, total REAL GENERATED ALWAYS AS (x * 2) STORED,
                      half REAL AS (x / 2)) STRICT;
INSERT INTO strict_t(x, y) VALUES (3.0, 'p'), (4.5, NULL);
CREATE TABLE plain(a, b);
INSERT INTO plain VALUES (1, 'x'), (2, 'y');
CREATE INDEX kinds_t ON kinds(t);
CREATE VIEW big AS SELECT * FROM kinds WHERE i > 0;
CREATE VIEW bigger AS SELECT id FROM big;
CREATE TRIGGER plain_log AFTER INSERT ON plain BEGIN UPDATE kinds SET n = NEW.a WHERE id = 5; END;
)sql";

struct Opened {
  Server server;
  std::string file, db;
  explicit Opened(const std::string& sql) {
    file = server.dataDir() + "/test-user/fixture.db";
    makeDatabase(file, sql);
    db = "/api/databases/" + dbIdOf(server.request("POST", "/api/databases/open", R"({"path":"fixture.db"})"));
  }
};

// Uploads `script` and runs it as an SQL import; the answer's last line.
std::string runScript(Server& server, const std::string& db, const std::string& script) {
  auto created = server.request("POST", db + "/imports");
  std::string id = created.body.substr(created.body.find(":\"") + 2, 32);
  std::string upload = db + "/imports/" + id.substr(0, id.find('"'));
  if (server.request("PUT", upload + "?offset=0", script).status != 200) return "upload failed";
  auto run = server.request("POST", upload + "/run", R"({"format":"sql"})");
  std::string body = run.body.substr(0, run.body.size() - 1);
  return body.substr(body.find_last_of('\n') + 1);
}

constexpr const char* kEmpty = "CREATE TABLE gone(x); DROP TABLE gone;";

}  // namespace

TEST(SqlDump, RebuildsTheFileAsTheShellReadsIt) {
  Opened opened(kFixture);
  auto dump = opened.server.get(opened.db + "/dump");
  ASSERT_EQ(dump.status, 200) << dump.body;
  EXPECT_EQ(dump.header("Content-Type"), "application/sql; charset=utf-8");
  EXPECT_EQ(dump.header("Content-Disposition"), "attachment; filename=\"fixture.sql\"");
  EXPECT_TRUE(dump.complete);

  const std::string rebuilt = opened.server.dataDir() + "/rebuilt.db";
  makeDatabase(rebuilt, dump.body);
  EXPECT_EQ(sqliteQuery(rebuilt, ".dump"), sqliteQuery(opened.file, ".dump"));
  // What the shell's own dump could hide: exact values and their classes.
  const std::string values =
      "SELECT id, typeof(i), i, typeof(r), r, typeof(t), hex(t), typeof(b), hex(b) FROM kinds;"
      "SELECT seq FROM sqlite_sequence; SELECT total, half FROM strict_t;";
  EXPECT_EQ(sqliteQuery(rebuilt, values), sqliteQuery(opened.file, values));
  EXPECT_EQ(sqliteQuery(rebuilt, "SELECT hex(t) FROM kinds WHERE id = 4;"), "610062\n");
}

TEST(SqlDump, ChosenTablesAndRefusals) {
  Opened opened(kFixture);
  auto dump = opened.server.get(opened.db + "/dump?tables=plain,big");
  ASSERT_EQ(dump.status, 200) << dump.body;
  EXPECT_NE(dump.body.find("CREATE TABLE plain"), std::string::npos);
  EXPECT_NE(dump.body.find("CREATE TRIGGER plain_log"), std::string::npos);
  EXPECT_NE(dump.body.find("CREATE VIEW big "), std::string::npos);
  EXPECT_EQ(dump.body.find("CREATE TABLE kinds"), std::string::npos);
  EXPECT_EQ(dump.body.find("kinds_t"), std::string::npos);
  EXPECT_EQ(dump.body.find("strict_t"), std::string::npos);

  struct Case {
    std::string target;
    int status;
    std::string code;
  } cases[] = {
      {opened.db + "/dump?tables=nope", 404, "NOT_FOUND"},
      {opened.db + "/dump?tables=sqlite_schema", 404, "NOT_FOUND"},
      {"/api/databases/nope/dump", 404, "DB_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto r = opened.server.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_NE(r.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << r.body;
  }
}

TEST(ViewExport, WritesExactlyTheRowsTheListingShows) {
  Opened opened(R"sql(
    CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, city TEXT, score REAL, photo BLOB);
    INSERT INTO people(name, city, score, photo) VALUES
      ('ann', 'Oslo', 3.5, X'FF00'), ('bob', 'Lima', 1.0, NULL), ('cy, "jr"', 'Oslo', 2.25, NULL),
      ('dee', 'Oslo', NULL, NULL), ('eve', 'Rome', 9.0, NULL);
  )sql");
  const std::string filters = tessaly::percentEncode(R"([{"column":"city","operator":"eq","value":"Oslo"}])");
  const std::string listing = "filters=" + filters + "&sort=-score&q=";
  const std::string sql = "SELECT * FROM people WHERE city = 'Oslo' ORDER BY score DESC";
  for (std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    auto view = opened.server.get(opened.db + "/tables/people/export?format=" + format + "&" + listing);
    auto query = opened.server.get(opened.db + "/export?format=" + format + "&sql=" + tessaly::percentEncode(sql));
    ASSERT_EQ(view.status, 200) << view.body;
    EXPECT_EQ(view.body, query.body);
    EXPECT_EQ(view.header("Content-Disposition"), "attachment; filename=\"people." + format + "\"");
  }
  // As INSERT statements: run into an empty copy of the table, the same rows.
  auto inserts = opened.server.get(opened.db + "/tables/people/export?format=sql&" + listing);
  ASSERT_EQ(inserts.status, 200) << inserts.body;
  const std::string copy = opened.server.dataDir() + "/copy.db";
  makeDatabase(copy, "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, city TEXT, score REAL, photo BLOB);\n" +
                         inserts.body);
  const std::string all = "SELECT id, name, city, quote(score), hex(photo) FROM people ORDER BY id;";
  EXPECT_EQ(sqliteQuery(copy, all),
            sqliteQuery(opened.file,
                        "SELECT id, name, city, quote(score), hex(photo) FROM people WHERE city = 'Oslo' "
                        "ORDER BY id;"));

  struct Case {
    std::string query;
    int status;
    std::string code;
  } refusals[] = {
      {"format=xml", 400, "INVALID_REQUEST"},
      {"sort=nope", 400, "INVALID_SORT"},
      {"filters=%5B", 400, "INVALID_FILTERS"},
  };
  for (const auto& c : refusals) {
    auto r = opened.server.get(opened.db + "/tables/people/export?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    EXPECT_NE(r.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << r.body;
  }
  EXPECT_EQ(opened.server.get(opened.db + "/tables/nope/export").status, 404);
}

TEST(ScriptImport, RunsTheShellsDumpAndOurs) {
  Opened original(kFixture);
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"the shell's dump", sqliteQuery(original.file, ".dump")},
      {"our dump", original.server.get(original.db + "/dump").body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened target(kEmpty);
    std::string last = runScript(target.server, target.db, c.script);
    EXPECT_NE(last.find("\"done\":true"), std::string::npos) << last;
    EXPECT_EQ(sqliteQuery(target.file, ".dump"), sqliteQuery(original.file, ".dump"));
    // In the history as a change of structure, with the file from before it to go back to.
    auto changes = target.server.get(target.db + "/changes");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(changes.body, m, std::regex(R"("id":(\d+),"at":\d+,"user":\{[^}]*\},"kind":"script")")))
        << changes.body;
    EXPECT_NE(changes.body.find("\"restorable\":true"), std::string::npos) << changes.body;
    auto restored = target.server.request("POST", target.db + "/changes/" + m[1].str() + "/restore");
    EXPECT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(sqliteQuery(target.file, "SELECT count(*) FROM sqlite_schema;"), "0\n");
  }
}

TEST(ScriptImport, AFailingScriptLeavesNothing) {
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"CREATE TABLE a(x);\nINSERT INTO a VALUES (1);\n\n-- the third\nINSERT INTO nope VALUES (2);\nSELECT 1;",
       R"("error":"Import failed: line 5: no such table: nope","code":"SCRIPT_FAILED")"},
      {"CREATE TABLE a(x);\nCOMMIT;\nCREATE TABLE b(y);", R"("code":"SCRIPT_TRANSACTION")"},
      {"BEGIN TRANSACTION;\nCREATE TABLE a(x);\nCOMMIT;\nCREATE TABLE b(y);", R"("code":"SCRIPT_TRANSACTION")"},
      {"CREATE TABLE a(x);\nBEGIN;\nCOMMIT;", R"("code":"SCRIPT_TRANSACTION")"},
      {"BEGIN;\nCREATE TABLE a(x);", R"("code":"SCRIPT_TRANSACTION")"},
      {"CREATE TABLE a(x);\nATTACH '/etc/hostname' AS other;", R"("code":"SCRIPT_FAILED")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Opened target("CREATE TABLE p(id INTEGER PRIMARY KEY); INSERT INTO p VALUES (1);");
    const std::string before = sqliteQuery(target.file, ".dump");
    std::string last = runScript(target.server, target.db, c.script);
    EXPECT_NE(last.find(c.error), std::string::npos) << last;
    EXPECT_EQ(sqliteQuery(target.file, ".dump"), before);
  }
}
