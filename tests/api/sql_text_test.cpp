// Databases as SQL text: a dump rebuilds the file it was taken from, as the
// sqlite3 shell reads it back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "api/harness.hpp"
#include "util/text.hpp"

using namespace apitest;
using namespace std::string_literals;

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

// A running server with one database made from `sql` and opened through the API. `file` is its
// path on disk, for reading with sqliteQuery; `db` is the address prefix its requests are built
// on.
struct Opened {
  Server server;
  std::string file, db;
  explicit Opened(const std::string& sql) {
    // The order matters: the server supplies the data folder, the file has to exist before it is
    // opened, and the open request names it relative to the test-user folder.
    file = server.dataDir() + "/test-user/fixture.db";
    makeDatabase(file, sql);
    db = "/api/databases/" + dbIdOf(server.request("POST", "/api/databases/open", R"({"path":"fixture.db"})"));
  }
};

// Uploads `script`; the upload's address, "" when that failed.
std::string uploadScript(Server& server, const std::string& db, const std::string& script) {
  auto created = server.request("POST", db + "/imports");
  // Takes what follows the first :" in the answer, at most 32 characters; the next line cuts it at
  // a closing quote. From {"id":"abc"} this leaves abc"} and then abc.
  std::string id = created.body.substr(created.body.find(":\"") + 2, 32);
  std::string upload = db + "/imports/" + id.substr(0, id.find('"'));
  // The whole script goes up in one piece, from offset 0.
  return server.request("PUT", upload + "?offset=0", script).status == 200 ? upload : "";
}

// Uploads `script` and runs it as an SQL import; the answer's last line.
std::string runScript(Server& server, const std::string& db, const std::string& script) {
  std::string upload = uploadScript(server, db, script);
  if (upload.empty()) return "upload failed";
  auto run = server.request("POST", upload + "/run", R"({"format":"sql"})");
  // The answer is one JSON object per line. Dropping the final newline first makes the last
  // newline found the one before the last line; with a single line, npos + 1 is 0 and the whole
  // line is returned.
  std::string body = run.body.substr(0, run.body.size() - 1);
  return body.substr(body.find_last_of('\n') + 1);
}

// Making and dropping a table gets a real database file written whose schema is empty, a clean
// target for imports.
constexpr const char* kEmpty = "CREATE TABLE gone(x); DROP TABLE gone;";

}  // namespace

// Rebuilds a database from the server's dump and compares the two files through the sqlite3 shell,
// so the dump's own layout is free to differ from the shell's.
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
  // Row 4 holds the text a, NUL, b. Comparing with a fixed value, not with the source file,
  // catches a NUL that cut the text short in both.
  EXPECT_EQ(sqliteQuery(rebuilt, "SELECT hex(t) FROM kinds WHERE id = 4;"), "610062\n");
}

// A chosen table brings its trigger along, and a view can be chosen by name like a table. What
// they refer to stays out: both plain_log and big use kinds, which was not asked for.
TEST(SqlDump, ChosenTablesAndRefusals) {
  Opened opened(kFixture);
  auto dump = opened.server.get(opened.db + "/dump?tables=plain,big");
  ASSERT_EQ(dump.status, 200) << dump.body;
  EXPECT_NE(dump.body.find("CREATE TABLE plain"), std::string::npos);
  EXPECT_NE(dump.body.find("CREATE TRIGGER plain_log"), std::string::npos);
  // The space after the name tells big from bigger.
  EXPECT_NE(dump.body.find("CREATE VIEW big "), std::string::npos);
  // Searching for the CREATE statement matters here, since the view's own text also names kinds.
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

// Compares a table export under the listing's filter and sort with a query export of the
// equivalent SELECT, byte for byte.
TEST(ViewExport, WritesExactlyTheRowsTheListingShows) {
  Opened opened(R"sql(
    CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, city TEXT, score REAL, photo BLOB);
    INSERT INTO people(name, city, score, photo) VALUES
      ('ann', 'Oslo', 3.5, X'FF00'), ('bob', 'Lima', 1.0, NULL), ('cy, "jr"', 'Oslo', 2.25, NULL),
      ('dee', 'Oslo', NULL, NULL), ('eve', 'Rome', 9.0, NULL);
  )sql");
  const std::string filters = tessaly::percentEncode(R"([{"column":"city","operator":"eq","value":"Oslo"}])");
  const std::string listing = "filters=" + filters + "&sort=-score&q=";
  // Must stay the equivalent of `listing`, where -score means descending. It gives ann (3.5), cy
  // (2.25), then dee, as SQLite sorts NULL last in descending order. The comma and quotes in cy's
  // name test the CSV quoting.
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
  // The sql format holds only the rows, so the table has to be created ahead of them.
  makeDatabase(copy, "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, city TEXT, score REAL, photo BLOB);\n" +
                         inserts.body);
  // The rows were inserted in score order; sorting by id makes both sides comparable. quote shows
  // a NULL score as NULL, where the shell would print nothing.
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

// Imports two dumps of the same database into empty ones, then undoes each import through the
// change history.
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
    // Each script gets a server and file of its own, so the second run cannot meet tables left by
    // the first.
    Opened target(kEmpty);
    std::string last = runScript(target.server, target.db, c.script);
    EXPECT_NE(last.find("\"done\":true"), std::string::npos) << last;
    EXPECT_EQ(sqliteQuery(target.file, ".dump"), sqliteQuery(original.file, ".dump"));
    // In the history as a change of structure, with the file from before it to go back to.
    auto changes = target.server.get(target.db + "/changes");
    std::smatch m;
    // Captures the id of the history entry whose kind is script; [^}]* steps over the user object
    // between the time and the kind. The restore address is built from that id.
    ASSERT_TRUE(
        std::regex_search(changes.body, m, std::regex(R"("id":(\d+),"at":\d+,"user":\{[^}]*\},"kind":"script")")))
        << changes.body;
    EXPECT_NE(changes.body.find("\"restorable\":true"), std::string::npos) << changes.body;
    auto restored = target.server.request("POST", target.db + "/changes/" + m[1].str() + "/restore");
    EXPECT_EQ(restored.status, 200) << restored.body;
    // Back to the state of kEmpty: no schema entries at all, not merely empty tables.
    EXPECT_EQ(sqliteQuery(target.file, "SELECT count(*) FROM sqlite_schema;"), "0\n");
  }
}

// Whatever stops a script, statements that had already succeeded are undone too: most cases create
// a table a first, and it must be gone afterwards.
TEST(ScriptImport, AFailingScriptLeavesNothing) {
  struct Case {
    // The s suffix on the NUL cases keeps the byte and what follows; a plain literal would end the
    // string there and the script would never contain it.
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
      // The engine would take a NUL byte for the end of the text.
      {"CREATE TABLE a(x);\nINSERT INTO a VALUES (1);\nINSERT INTO a VALUES ('x\0y');"s,
       R"("error":"Import failed: line 3: the script contains a NUL byte)"},
      {"CREATE TABLE a(x);\n-- the end\n\0"s, R"("error":"Import failed: line 3: the script contains a NUL byte)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The target already holds a table and a row, so the comparison also shows that earlier
    // content survives the failure.
    Opened target("CREATE TABLE p(id INTEGER PRIMARY KEY); INSERT INTO p VALUES (1);");
    const std::string before = sqliteQuery(target.file, ".dump");
    std::string last = runScript(target.server, target.db, c.script);
    EXPECT_NE(last.find(c.error), std::string::npos) << last;
    EXPECT_EQ(sqliteQuery(target.file, ".dump"), before);
  }
}

// The engine reads one byte past a last statement without a semicolon: here
// that byte lies past the file's last page.
TEST(ScriptImport, RunsAScriptThatEndsAtAPageBoundary) {
  // The leading newline ends the comment that pads the script; without it the INSERT would be part
  // of that comment.
  const std::string last = "\nINSERT INTO a VALUES (42)";
  std::string script = "CREATE TABLE a(x);\n-- ";
  // Pads to exactly 65,536 bytes: 22 for the opening, 26 for the last statement, so 65,488 dashes
  // between them.
  script += std::string(64 * 1024 - script.size() - last.size(), '-') + last;
  Opened target(kEmpty);
  std::string answer = runScript(target.server, target.db, script);
  EXPECT_NE(answer.find("\"done\":true,\"statements\":2,"), std::string::npos) << answer;
  EXPECT_EQ(sqliteQuery(target.file, "SELECT x FROM a;"), "42\n");
}

// Each statement costs itself, not the rest of the script: preparing each
// one with the whole rest (copied, or searched for a NUL byte) made the time
// grow with the square of the script's size. Here the rest of every
// statement holds 16 MiB more: that took 2,000 copies of it, now one read.
TEST(ScriptImport, AStatementCostsTheSameWhateverFollowsIt) {
  std::string statements = "CREATE TABLE a(x);\n";
  for (int i = 0; i < 2000; ++i) statements += "INSERT INTO a VALUES (" + std::to_string(i) + ");\n";
  // Times the upload and the run together; the server is started before the clock, so its start-up
  // does not count.
  auto timed = [](const std::string& script) {
    Opened target(kEmpty);
    auto start = std::chrono::steady_clock::now();
    std::string answer = runScript(target.server, target.db, script);
    auto took = std::chrono::steady_clock::now() - start;
    // One CREATE and 2,000 INSERTs make 2,001; the long trailing comment must not count as a
    // statement.
    EXPECT_NE(answer.find("\"done\":true,\"statements\":2001,"), std::string::npos) << answer.substr(0, 300);
    return took;
  };
  auto alone = timed(statements);
  auto followed = timed(statements + "/*" + std::string(16 << 20, ' ') + "*/\n");
  // The fixed 3 s leave room for sending 16 MiB more. If the short script takes 0.5 s, the long
  // one may take up to 4 s.
  EXPECT_LT(followed, 2 * alone + std::chrono::seconds(3))
      << std::chrono::duration<double>(followed).count() << " s against "
      << std::chrono::duration<double>(alone).count() << " s";
}

// A client that goes away mid-script (the dialog's Stop): the run ends at
// once and leaves the file as it was.
TEST(ScriptImport, StopsWhenTheClientLeaves) {
  // Long enough that the run should still be going when the client closes its socket.
  std::string script = "CREATE TABLE a(x);\n";
  for (int i = 0; i < 400000; ++i) script += "INSERT INTO a VALUES (" + std::to_string(i) + ");\n";
  Opened target(kEmpty);
  std::string upload = uploadScript(target.server, target.db, script);
  ASSERT_FALSE(upload.empty());
  // A bare socket, because the test has to hang up in the middle of an answer.
  int fd = connectLoopback(target.server.port());
  ASSERT_GE(fd, 0);
  const std::string body = R"({"format":"sql"})";
  const std::string request = "POST " + upload +
                              "/run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  // Searches everything received so far, since the text may be split between two reads. A closed
  // or failed connection ends the loop, and the check after the close reports it.
  while (answer.find("\"statements\":") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  ASSERT_NE(answer.find("\"statements\":"), std::string::npos) << answer;  // its first progress line: running

  // The server notices the lost client in its own time, so its log is polled every 20 ms for up to
  // 3 s. Only after that line is the file read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (target.server.log().find("Script import: interrupted") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(target.server.log().find("Script import: interrupted"), std::string::npos) << target.server.log();
  // Table a was made by the script's first statement, so its absence shows the whole run was
  // undone.
  EXPECT_EQ(sqliteQuery(target.file, "SELECT count(*) FROM sqlite_schema WHERE name = 'a';"), "0\n");
  // The interrupted run leaves the uploaded script in place; it is still there to be deleted.
  EXPECT_EQ(target.server.request("DELETE", upload).status, 204);  // as the dialog does after its Stop
}
