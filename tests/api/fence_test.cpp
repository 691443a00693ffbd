// User SQL stays inside the user's folder and leaves nothing behind on the
// server's connections; server state and the server itself stay out of a
// user's reach.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "harness.hpp"

using namespace apitest;
namespace fs = std::filesystem;

namespace {

// Turns a string into a JSON string literal with its quotes, so SQL holding quotes or backslashes
// can be spliced into a request body: a"b comes out as "a\"b".
std::string jsonText(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

// Another program's write, with a short wait for locks.
int outsideWrite(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // Waits up to two seconds for a lock to clear; a lock held longer comes back as SQLITE_BUSY
  // instead of SQLITE_OK.
  sqlite3_busy_timeout(db, 2000);
  int rc = sqlite3_exec(db, "INSERT INTO t(name) VALUES ('outside')", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc;
}

// Fixture with two users' folders on one server. Requests go out as alice against her c.db, while
// sqliteQuery reads the files directly, so the checks do not depend on what the server reports.
class Fence : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(behindGateway());
    home_ = server_->dataDir() + "/alice";
    file_ = home_ + "/c.db";
    // The loot table is where the tests' SQL copies whatever it manages to read. It lives in the
    // file itself, so its rows can be counted after the request has ended.
    makeDatabase(file_,
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t VALUES (1, 'a');"
                 "CREATE TABLE loot(v);");
    bob_ = server_->dataDir() + "/bob/secret.db";
    makeDatabase(bob_, "CREATE TABLE s(v); INSERT INTO s VALUES ('bob');");
    // Same file name and schema as bob's database but another value, so the value that reaches
    // loot tells which file was really opened.
    makeDatabase(home_ + "/in/secret.db", "CREATE TABLE s(v); INSERT INTO s VALUES ('alice');");
    auto open = server_->request("POST", "/api/databases/open", "{\"path\":\"c.db\"}", alice());
    id_ = dbIdOf(open);
    // A fatal failure in SetUp keeps the test body from running, so no request is built with an
    // empty ID.
    ASSERT_FALSE(id_.empty()) << open.body;
  }

  static std::vector<std::pair<std::string, std::string>> alice() { return {{"X-HC-User-ID", "alice"}}; }
  // Sends the whole text as one request, so an ATTACH and the INSERT that reads from it run
  // together.
  Response run(const std::string& sql) {
    return server_->request("POST", "/api/databases/" + id_ + "/query",
                            "{\"sql\":" + jsonText(sql) + ",\"confirm\":true}", alice());
  }
  // Edits row 1 through the row endpoint, not the console, to show whether earlier console SQL
  // affects ordinary edits.
  Response editRow() {
    return server_->request("PUT", "/api/databases/" + id_ + "/tables/t/rows",
                            R"({"data":{"name":"edited"},"filters":{"id":1}})", alice());
  }

  std::unique_ptr<Server> server_;
  std::string home_, file_, bob_, id_;
};

}  // namespace

TEST_F(Fence, LinksCannotLeadUserSqlOutOfTheFolder) {
  fs::create_directory_symlink("/etc", home_ + "/etclink");
  fs::create_directory_symlink(server_->dataDir() + "/bob", home_ + "/tobob");
  // "etclink/.." is the parent of /etc to the kernel, not alice's folder.
  const std::string up = home_ + "/etclink/..";
  // Lies outside the data folder, so a VACUUM INTO that got through would leave a visible file
  // here.
  const std::string planted = server_->workDir() + "/planted.db";
  // Each path either looks as if it lies under alice's folder but resolves elsewhere, or names
  // bob's file outright as a URI. For the first, the kernel takes etclink/.. as /, so appending
  // the absolute path in bob_ lands on bob's real file, while plain text folding of ".." would
  // leave it under home_.
  const std::string refused[] = {
      "ATTACH '" + up + bob_ + "' AS o; INSERT INTO loot SELECT v FROM o.s",
      "ATTACH '" + home_ + "/tobob/secret.db' AS o; INSERT INTO loot SELECT v FROM o.s",
      "ATTACH '" + up + server_->dataDir() + "/bob/new.db' AS o",
      "VACUUM INTO '" + up + planted + "'",
      "VACUUM INTO '" + home_ + "/tobob/planted.db'",
      "ATTACH 'file:" + bob_ + "' AS o",
  };
  for (const auto& sql : refused) {
    SCOPED_TRACE(sql);
    auto res = run(sql);
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find("not authorized: only files inside your own folder"), std::string::npos) << res.body;
  }
  // The error text alone would not show that nothing was created before the refusal, so the
  // targets are checked on disk too.
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_FALSE(fs::exists(server_->dataDir() + "/bob/planted.db"));
  EXPECT_FALSE(fs::exists(server_->dataDir() + "/bob/new.db"));
  EXPECT_EQ(sqliteQuery(file_, "SELECT count(*) FROM loot"), "0\n");

  // A link that stays inside is fine.
  fs::create_directory_symlink("in", home_ + "/inlink");
  auto inside = run("ATTACH '" + home_ + "/inlink/secret.db' AS o; INSERT INTO loot SELECT v FROM o.s");
  EXPECT_EQ(inside.status, 200) << inside.body;
  EXPECT_EQ(sqliteQuery(file_, "SELECT v FROM loot"), "alice\n");
}

TEST_F(Fence, ALinkSwappedAfterTheCheckLeadsNowhere) {
  // The link flips between alice's own folder and bob's as fast as it can;
  // whatever the timing, nothing of bob's is read or written.
  fs::create_directory_symlink("in", home_ + "/flip");
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    const std::string next = home_ + "/flip.next";
    // symlink() cannot replace an existing name, so the new link is made beside the old one and
    // renamed over it. The rename is atomic, so "flip" exists at every moment and only its target
    // changes.
    for (bool toBob = true; !done; toBob = !toBob) {
      ::symlink(toBob ? (server_->dataDir() + "/bob").c_str() : "in", next.c_str());
      ::rename(next.c_str(), (home_ + "/flip").c_str());
    }
  });
  int ran = 0;
  for (int i = 0; i < 60; ++i) {
    auto attach = run("ATTACH '" + home_ + "/flip/secret.db' AS o; INSERT INTO loot SELECT v FROM o.s");
    auto copy = run("VACUUM INTO '" + home_ + "/flip/copy" + std::to_string(i) + ".db'");
    // Counts successes of both statements, from 0 to 2 a round, for the check at the end.
    ran += (attach.status == 200) + (copy.status == 200);
    ASSERT_TRUE(attach.status == 200 || attach.status == 400) << attach.body;
  }
  done = true;
  flipper.join();
  // Only bob's value counts as a failure: rounds that met the link pointing to "in" rightly add
  // 'alice' rows.
  EXPECT_EQ(sqliteQuery(file_, "SELECT count(*) FROM loot WHERE v = 'bob'"), "0\n");
  for (const auto& entry : fs::directory_iterator(server_->dataDir() + "/bob")) {
    // A race may leave an empty file at most, never a copy of alice's data.
    if (entry.path().filename() != "secret.db") {
      EXPECT_EQ(fs::file_size(entry.path()), 0u) << entry.path();
    }
  }
  EXPECT_EQ(sqliteQuery(bob_, "SELECT group_concat(v) FROM s"), "bob\n");
  // Without at least one success, a server that refused everything would pass the checks above
  // without the race being tried.
  EXPECT_GT(ran, 0);
}

// The two-argument form registers a tokenizer from a pointer given as a blob, and the one-argument
// form returns such a pointer. Both must be refused before the engine uses or reveals an address.
TEST_F(Fence, TheTokenizerRegistrationCannotCrashTheServer) {
  for (std::string sql :
       {"SELECT fts3_tokenizer('simple', x'4141414141414141')", "SELECT hex(fts3_tokenizer('simple'))",
        "SELECT fts3_tokenizer('simple', x'4141414141414141'); "
        "CREATE VIRTUAL TABLE f USING fts3(a, tokenize=simple)"}) {
    SCOPED_TRACE(sql);
    auto res = run(sql);
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find("fts3_tokenizer() is not available"), std::string::npos) << res.body;
  }
  EXPECT_EQ(server_->get("/health").status, 200);
  // The full-text engine itself works.
  EXPECT_EQ(run("CREATE VIRTUAL TABLE f USING fts3(a, tokenize=simple); INSERT INTO f VALUES ('hello world')").status,
            200);
  // A separate request finds the row because the virtual table is stored in the database file.
  auto found = run("SELECT a FROM f WHERE f MATCH 'hello'");
  EXPECT_NE(found.body.find("hello world"), std::string::npos) << found.body;
}

TEST_F(Fence, ConnectionSettingsDoNotOutliveTheRequest) {
  // The status is the expected answer to the SQL itself. Statements answered with 200 are allowed
  // to run, but their effect must still be gone for the edit that follows.
  struct Case {
    std::string sql;
    int status;
  } cases[] = {
      {"PRAGMA journal_mode=OFF", 400},
      {"PRAGMA journal_mode=WAL", 400},
      {"PRAGMA locking_mode=EXCLUSIVE", 400},
      {"PRAGMA writable_schema=ON", 400},
      {"PRAGMA main.mmap_size=268435456", 400},
      {"PRAGMA busy_timeout=0", 400},
      {"PRAGMA trusted_schema=1", 400},
      {"PRAGMA soft_heap_limit=1", 400},
      {"PRAGMA cache_size=10000000", 400},
      {"PRAGMA temp_store_directory='/tmp'", 400},
      {"PRAGMA query_only=1", 200},
      {"PRAGMA cache_size=-4000", 200},
      {"PRAGMA recursive_triggers=1", 200},
      {"BEGIN; UPDATE t SET name = name", 400},  // a transaction left open is rolled back
      {"CREATE TEMP TRIGGER tr AFTER UPDATE ON main.t BEGIN UPDATE t SET name = 'trigger'; END", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto res = run(c.sql);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 400 && c.sql.starts_with("PRAGMA")) {
      EXPECT_NE(res.body.find("not authorized: "), std::string::npos) << res.body;
    }
    // The next edit and another program's write both go through, untouched by the setting.
    auto edited = editRow();
    EXPECT_EQ(edited.status, 200) << edited.body;
    // Fails if the request left a lock on the file, as a surviving exclusive locking mode or open
    // transaction would.
    EXPECT_EQ(outsideWrite(file_), SQLITE_OK);
    // A temporary trigger that outlived its request would have turned this name into 'trigger'.
    EXPECT_EQ(sqliteQuery(file_, "SELECT name FROM t WHERE id = 1"), "edited\n");
    // WAL mode is recorded in the file, so a change that slipped through would show up on this
    // fresh connection.
    EXPECT_EQ(sqliteQuery(file_, "PRAGMA journal_mode"), "delete\n");
    // Puts the old name back so the next round's edit has to make a real change; otherwise a
    // leftover 'edited' would hide an edit that did nothing.
    ASSERT_EQ(sqliteQuery(file_, "UPDATE t SET name = 'a' WHERE id = 1; SELECT changes()"), "1\n");
  }
  auto check = run("PRAGMA integrity_check");
  EXPECT_NE(check.body.find("\"ok\""), std::string::npos) << check.body;
}

TEST(HostGuard, WithSignInOffOnlyLoopbackAndListedHostsAreServed) {
  ServerOptions options;
  // The blank after the comma and the capitals are deliberate: the "other.example" case below
  // passes only if entries are trimmed and compared without regard to case.
  options.env["ALLOWED_HOSTS"] = "nas.home.arpa, Other.Example";
  Server server(options);
  // Covers loopback names and addresses with and without a port, listed hosts, and near misses
  // such as a name that merely begins with "localhost". An empty host is refused, while /health
  // answers whatever the host.
  struct Case {
    std::string host, target;
    int status;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(server.port()), "/api/files/list", 200},
      {"localhost", "/api/files/list", 200},
      {"[::1]:3001", "/api/files/list", 200},
      {"127.9.9.9", "/api/files/list", 200},
      {"app.localhost:3001", "/api/files/list", 200},
      {"nas.home.arpa:3001", "/api/files/list", 200},
      {"other.example", "/api/files/list", 200},
      {"attacker.test:3001", "/api/files/list", 403},
      {"attacker.test", "/", 403},
      {"localhost.attacker.test", "/api/files/list", 403},
      {"", "/api/files/list", 403},
      {"attacker.test", "/health", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.target);
    auto res = httpRequest(server.port(), "GET", c.target, "", {{"Host", c.host}});
    EXPECT_EQ(res.status, c.status);
    if (c.status == 403) {
      EXPECT_NE(res.body.find("\"code\":\"HOST_NOT_ALLOWED\""), std::string::npos) << res.body;
    }
  }
  EXPECT_EQ(server.request("POST", "/api/files/create", R"({"path":"x.db"})", {{"Host", "attacker.test"}}).status, 403);
  // The refusal must come before the handler acts, so the file must not exist either.
  EXPECT_FALSE(fs::exists(server.dataDir() + "/test-user/x.db"));
}

TEST(ServerState, LivesWhereNoUserIdCanNameIt) {
  Server server(behindGateway());
  // The state folder of earlier versions moves at start.
  const std::string legacy = server.workDir() + "/data/settings";
  // Built while the server is already running, because the move under test happens at the restart
  // below.
  fs::create_directories(legacy + "/changes");
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the restart.
  std::ofstream(legacy + "/alice.json") << R"({"theme":"dark"})";
  server.restart();
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(server.dataDir() + "/.tessaly/alice.json"));
  EXPECT_TRUE(fs::is_directory(server.dataDir() + "/.tessaly/changes"));
  // Reads the theme back through the API, which shows that the server uses the moved file and not
  // just that it exists.
  auto settings = server.get("/api/settings", {{"X-HC-User-ID", "alice"}});
  EXPECT_NE(settings.body.find("\"theme\":\"dark\""), std::string::npos) << settings.body;
  // No user ID can name it.
  for (std::string id : {".tessaly", ".", "..", ".hidden"}) {
    SCOPED_TRACE(id);
    auto res = server.get("/api/files/list", {{"X-HC-User-ID", id}});
    EXPECT_EQ(res.status, 401);
    EXPECT_NE(res.body.find("\"code\":\"INVALID_USER\""), std::string::npos) << res.body;
  }
}
