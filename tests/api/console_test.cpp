// The SQL console and the export through the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "harness.hpp"

using namespace apitest;

namespace {

// Builds a JSON string literal by hand. Quotes and backslashes get a leading backslash, and a
// newline becomes the two characters \n, because a raw line break is not allowed inside a JSON
// string. Other control characters, such as a tab, pass through unescaped, so SQL handed to
// query() must not contain them.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Each test gets its own server process and a freshly built database, so a test may delete rows or
// create tables without affecting another. Requests go through query() or exportAs(), while
// sqliteQuery(file_, ...) reads the file directly to check what was really stored.
class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    // With sign-in on and gateway headers trusted, the X-HC-User-ID header decides who is calling.
    // That lets one server be addressed as alice and as bob.
    options.authDisabled = false;
    options.env["TRUST_GATEWAY_HEADERS"] = "true";
    server_ = std::make_unique<Server>(options);
    file_ = server_->dataDir() + "/alice/c.db";
    // The rows of t are picked for their awkward values: a comma, a leading blank, NULLs, two date
    // spellings and a non-date in a DATETIME column, a real that overflows to infinity (1e999),
    // and a blob that is not valid UTF-8 (x'ff'). The LIMIT inside the recursive query is what
    // ends it, leaving big with 2000 rows.
    makeDatabase(file_,
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, d DATETIME, r REAL, b BLOB);"
                 "INSERT INTO t VALUES (1, 'a,b', '2024-01-02 03:04:05', 1e6, x'616263'),"
                 "(2, ' lead', '2024-01-02T03:04:05.5+08:00', 0.5, NULL), (3, NULL, 'not a date', 1e999, x'ff');"
                 "CREATE TABLE big(x INTEGER); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 2000)"
                 " INSERT INTO big SELECT x FROM c;");
    // The path is given relative to alice's own folder, so c.db here is the file created above. A
    // failed open ends SetUp with a fatal failure, and the test body is then skipped rather than
    // run with an empty id.
    auto open = server_->request("POST", "/api/databases/open", "{\"path\":\"c.db\"}", alice());
    id_ = dbIdOf(open);
    ASSERT_FALSE(id_.empty()) << open.body;
  }

  static std::vector<std::pair<std::string, std::string>> alice() { return {{"X-HC-User-ID", "alice"}}; }
  // The extra text is pasted in right after the SQL value, so it must begin with a comma and be
  // valid JSON members, as in ,"confirm":true.
  Response query(const std::string& sql, const std::string& extra = "") {
    return server_->request("POST", "/api/databases/" + id_ + "/query", "{\"sql\":" + jsonString(sql) + extra + "}",
                            alice());
  }
  // The SQL goes into the URL untouched, so the caller must percent-encode it first.
  Response exportAs(const std::string& format, const std::string& sqlEncoded) {
    return server_->get("/api/databases/" + id_ + "/export?format=" + format + "&sql=" + sqlEncoded, alice());
  }

  std::unique_ptr<Server> server_;
  std::string file_, id_;
};

// Four copies of a 2000-row table give 2000^4, or 1.6e13, combinations to count. The single result
// row comes only at the end, so within a test's lifetime the statement can stop only by being
// interrupted.
const char* kEndless = "SELECT count(*) FROM big a, big b, big c, big d";

}  // namespace

TEST_F(Console, RunsQueriesAndConfirmedCommands) {
  auto one = query("  select 1  ");
  EXPECT_EQ(one.status, 200);
  // The whole body must match, including member order and the closing newline. Only the duration
  // is left open, since it differs from run to run.
  EXPECT_TRUE(std::regex_match(
      one.body,
      std::regex(R"re(\{"columns":\["1"\],"rows":\[\[1\]\],"affected":0,"duration_ms":\d+,"is_select":true\}\n)re")))
      << one.body;
  // Whole milliseconds, rounded down: a warm sub-millisecond run reports 0.
  bool sawZero = false;
  // One slow run on a busy machine proves nothing, so up to five are tried and a single 0 is
  // enough.
  for (int i = 0; i < 5 && !sawZero; ++i)
    sawZero = query("select 1").body.find("\"duration_ms\":0,") != std::string::npos;
  EXPECT_TRUE(sawZero);

  auto rows = query("SELECT id, name, d, r, b, id FROM t ORDER BY id;");
  EXPECT_NE(rows.body.find(
                R"("columns":["id","name","d","r","b","id"],"rows":[[1,"a,b","2024-01-02T03:04:05Z",1000000,"abc",1],)"
                R"([2," lead","2024-01-02T03:04:05.5+08:00",0.5,null,2],[3,null,"not a date",9e999,"\ufffd",3]])"),
            std::string::npos)
      << rows.body;
  // The screens show the text the file holds.
  EXPECT_NE(rows.body.find(R"("dateTexts":[[0,2,"2024-01-02 03:04:05"],[1,2,"2024-01-02T03:04:05.5+08:00"]])"),
            std::string::npos)
      << rows.body;
  // A query without matches answers null for rows, not an empty array.
  EXPECT_NE(query("SELECT * FROM t WHERE id > 9").body.find(R"("rows":null)"), std::string::npos);

  // The engine tells a query (answered without a confirmation) from a
  // command (asked about first); "" expects a query's rows.
  struct Reading {
    std::string sql;
    // NEEDS_CONFIRM comes with status 200, so the status alone cannot tell a run query from one
    // that is waiting for confirmation; the code has to be checked too.
    int status;
    std::string code;
  } readings[] = {
      {"SELECT 1; SELECT 2", 400, "MULTI_STATEMENT"},
      {"SELECT 1; DELETE FROM t", 400, "MULTI_STATEMENT"},
      {"SELECT ';' || 'x'", 200, ""},
      {"SELECT 1; -- note", 200, ""},
      {"DELETE FROM t", 200, "NEEDS_CONFIRM"},
      {"drop table t", 200, "NEEDS_CONFIRM"},
      {"WITH a AS (SELECT id FROM t) DELETE FROM t WHERE id IN a", 200, "NEEDS_CONFIRM"},
      {"BEGIN", 200, "NEEDS_CONFIRM"},
      {"PRAGMA user_version = 3", 200, "NEEDS_CONFIRM"},
      {"WITH a AS (SELECT 1) SELECT * FROM a", 200, ""},
      {"-- note\nSELECT 1", 200, ""},
      {"EXPLAIN DELETE FROM t", 200, ""},
      {"EXPLAIN QUERY PLAN SELECT * FROM t", 200, ""},
      {"PRAGMA table_info(t)", 200, ""},
      {" \n ", 400, "EMPTY_SQL"},
      {"-- only a note", 400, "EMPTY_SQL"},
      {"SELEC nonsense", 400, "SQL_ERROR"},
      {"SELECT * FROM missing", 400, "SQL_ERROR"},
  };
  // No entry sends confirm, so the DELETE and DROP lines must leave t alone. The later entries
  // that read t, and the row count after the loop, depend on that.
  for (const auto& r : readings) {
    SCOPED_TRACE(r.sql);
    auto res = query(r.sql);
    EXPECT_EQ(res.status, r.status);
    std::string expected = r.code.empty() ? "\"is_select\":true" : "\"code\":\"" + r.code + "\"";
    EXPECT_NE(res.body.find(expected), std::string::npos) << res.body;
  }
  EXPECT_EQ(query("DELETE FROM t").body, "{\"error\":\"需要确认\",\"code\":\"NEEDS_CONFIRM\"}\n");
  EXPECT_EQ(sqliteQuery(file_, "SELECT count(*) FROM t;"), "3\n");

  // Ids 2 and 3 match, hence affected 2. A command has no result set, so columns is null as well
  // as rows.
  auto deleted = query("DELETE FROM t WHERE id >= 2", ",\"confirm\":true");
  EXPECT_TRUE(std::regex_match(
      deleted.body,
      std::regex(R"re(\{"columns":null,"rows":null,"affected":2,"duration_ms":\d+,"is_select":false\}\n)re")))
      << deleted.body;
  // A later command that changes no row reports 0, whatever ran before on the pooled connection.
  EXPECT_NE(query("CREATE TABLE u(x)", ",\"confirm\":true").body.find("\"affected\":0"), std::string::npos);
  // A confirmed request may hold several statements, unlike an unconfirmed one. They are not
  // wrapped in one transaction: the first INSERT stays in u although the second fails and the
  // request answers 400.
  auto partial = query("INSERT INTO u VALUES (1); INSERT INTO nowhere VALUES (2)", ",\"confirm\":true");
  EXPECT_EQ(partial.status, 400);
  EXPECT_EQ(sqliteQuery(file_, "SELECT count(*) FROM u;"), "1\n");
}

TEST_F(Console, RequestRefusals) {
  std::string path = "/api/databases/" + id_ + "/query";
  struct Case {
    // The bodies cover missing JSON, broken JSON, wrongly typed members and size. The last is
    // well-formed JSON with harmless SQL, but its 1024 * 1024 blanks push it past 1 MiB.
    std::string body;
    std::string prefix;
  } cases[] = {
      {"", "{\"error\":\"请求体解析失败: "},
      {"not json", "{\"error\":\"请求体解析失败: "},
      {"{\"sql\":\"SELECT 1\",\"timeout\":\"5\"}", "{\"error\":\"请求体解析失败: "},
      {"{\"sql\":\"SELECT 1\",\"timeout\":1.5}", "{\"error\":\"请求体解析失败: "},
      {"{\"sql\":\"SELECT 1\",\"confirm\":\"yes\"}", "{\"error\":\"请求体解析失败: "},
      {"{\"sql\":\"" + std::string(1024 * 1024, ' ') + "SELECT 1\"}", "{\"error\":\"请求体解析失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = server_->request("POST", path, c.body, alice());
    EXPECT_EQ(res.status, 400);
    // rfind with position 0 is a starts-with test. The parser's own detail after the colon is
    // deliberately not compared.
    EXPECT_EQ(res.body.rfind(c.prefix, 0), 0u) << res.body;
    EXPECT_NE(res.body.find("\"code\":\"INVALID_REQUEST\""), std::string::npos);
  }
  // The id is valid and open, but for alice. Bob gets the not-found answer, so knowing an id does
  // not give access to another user's database, and the export below behaves the same way.
  auto other = server_->request("POST", path, "{\"sql\":\"SELECT 1\"}", {{"X-HC-User-ID", "bob"}});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "{\"error\":\"数据库 " + id_ + " 未找到或未打开\",\"code\":\"DB_NOT_FOUND\"}\n");
  EXPECT_EQ(
      server_
          ->request("POST", "/api/databases/00000000000000000000000000000000/query", "{\"sql\":\"SELECT 1\"}", alice())
          .status,
      404);
  EXPECT_EQ(server_->get("/api/databases/" + id_ + "/export?sql=SELECT+1", {{"X-HC-User-ID", "bob"}}).body,
            "{\"error\":\"数据库 " + id_ + " 未找到或未打开\",\"code\":\"DB_NOT_FOUND\"}\n");
}

TEST_F(Console, TimeLimitCancelAndClientGone) {
  auto start = std::chrono::steady_clock::now();
  // The timeout is in seconds. The lower bound of 900 ms shows that the statement really ran until
  // the limit, with a little slack for timers; the upper bound leaves room for a slow machine.
  auto timed = query(kEndless, ",\"timeout\":1");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(timed.status, 400);
  EXPECT_NE(timed.body.find("interrupted"), std::string::npos) << timed.body;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(4));

  // The cancel has to come from a second thread because query() blocks until the answer arrives.
  // The 300 ms pause gives the statement time to start, as a cancel sent earlier would find
  // nothing to stop.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto cancel = server_->request("POST", "/api/databases/" + id_ + "/query/cancel", "", alice());
    EXPECT_EQ(cancel.body, "{\"status\":\"cancelled\"}\n");
  });
  start = std::chrono::steady_clock::now();
  auto cancelled = query(kEndless);
  canceller.join();
  EXPECT_NE(cancelled.body.find("interrupted"), std::string::npos) << cancelled.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Nothing is running any more, yet the cancel answers the same, so a client may send it without
  // knowing whether the statement has already ended.
  EXPECT_EQ(server_->request("POST", "/api/databases/" + id_ + "/query/cancel", "", alice()).body,
            "{\"status\":\"cancelled\"}\n");

  // A client that goes away: the statement (minutes of work) ends at once.
  int fd = connectLoopback(server_->port());
  ASSERT_GE(fd, 0);
  std::string body = std::string("{\"sql\":\"") + kEndless + "\"}";
  std::string req =
      "POST /api/databases/" + id_ +
      "/query HTTP/1.1\r\nHost: x\r\nX-HC-User-ID: alice\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), 0);
  // The server needs time to read the request and start the statement before the close; otherwise
  // the drop would not hit running work.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(fd);
  // The blank after /query keeps the log lines of /query/cancel from being counted.
  std::regex ended("POST /api/databases/" + id_ + "/query 400 [0-9.]+(ms|s)");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  size_t before = 2;  // the timed and the cancelled run above
  size_t count = 0;
  // The closed client can receive no answer, so the log is the only sign that the request ended.
  // It is polled every 50 ms until a third matching line appears or three seconds pass.
  while (std::chrono::steady_clock::now() < deadline) {
    // The copy must outlive the regex iterators, which point into it.
    std::string log = server_->log();
    count = std::distance(std::sregex_iterator(log.begin(), log.end(), ended), std::sregex_iterator());
    if (count > before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(count, before) << server_->log();
}

TEST_F(Console, FilesOutsideTheUsersFolderAreOffLimits) {
  std::string home = server_->dataDir() + "/alice";
  makeDatabase(home + "/sibling.db", "CREATE TABLE s(v); INSERT INTO s VALUES (42);");
  makeDatabase(server_->dataDir() + "/bob/secret.db", "CREATE TABLE s(v);");
  struct Case {
    std::string sql;
  } refused[] = {
      {"ATTACH '" + server_->dataDir() + "/bob/secret.db' AS x"},
      {"ATTACH '/etc/passwd' AS x"},
      {"ATTACH 'relative.db' AS x"},
      {"ATTACH 'file:" + home + "/sibling.db?mode=ro' AS x"},
      {"ATTACH '" + home + "/' || 'sibling.db' AS x"},
      {"VACUUM INTO '" + server_->dataDir() + "/bob/copy.db'"},
      {"VACUUM INTO '" + server_->workDir() + "/copy.db'"},
  };
  // Every statement is sent confirmed, so the refusal comes from the file rule and not from the
  // confirmation step. The file: URI and the joined string both name alice's own sibling.db and
  // are still refused, while the plain absolute path to it is accepted further down.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.sql);
    auto res = query(c.sql, ",\"confirm\":true");
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find("\"code\":\"SQL_ERROR\""), std::string::npos);
    EXPECT_NE(res.body.find("auth"), std::string::npos) << res.body;
  }
  // An error answer alone would not prove that nothing was written, so the targets are checked on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(server_->dataDir() + "/bob/copy.db"));
  EXPECT_FALSE(std::filesystem::exists(server_->workDir() + "/copy.db"));

  auto attached = query("ATTACH '" + home + "/sibling.db' AS sib", ",\"confirm\":true");
  EXPECT_EQ(attached.status, 200) << attached.body;
  // SQLite carries out VACUUM through an internal ATTACH, so the file rule must let that one pass.
  EXPECT_EQ(query("VACUUM", ",\"confirm\":true").status, 200);
  EXPECT_EQ(query("VACUUM INTO '" + home + "/backup.db'", ",\"confirm\":true").status, 200);
  EXPECT_TRUE(std::filesystem::exists(home + "/backup.db"));
}

TEST_F(Console, ExportsCsvAndJson) {
  auto csv = exportAs("csv", "SELECT%20id%2C%20name%2C%20d%2C%20r%2C%20b%20FROM%20t%20ORDER%20BY%20id");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"export.csv\"");
  // CSV formats values differently from the console: dates are spelled out with their zone, 1e6
  // becomes 1e+06, infinity becomes +Inf, and the byte 0xff is written raw. NULL is an empty
  // field, and a leading blank forces quotes just as a comma does.
  EXPECT_EQ(csv.body,
            "id,name,d,r,b\n"
            "1,\"a,b\",2024-01-02 03:04:05 +0000 UTC,1e+06,abc\n"
            "2,\" lead\",2024-01-02 03:04:05.5 +0800 +0800,0.5,\n"
            "3,,not a date,+Inf,\xff\n");

  // Two columns are both named a. Rows are objects here, so the later one, id, wins and name is
  // lost. Keys come out sorted (a, b, d) rather than in select order, and the half second of row 2
  // is dropped.
  auto json =
      exportAs("json", "SELECT%20r%20AS%20b%2C%20name%20AS%20a%2C%20d%2C%20id%20AS%20a%20FROM%20t%20ORDER%20BY%20id");
  EXPECT_EQ(json.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(json.header("Content-Disposition"), "attachment; filename=\"export.json\"");
  EXPECT_EQ(json.body,
            "[{\"a\":1,\"b\":1000000,\"d\":\"2024-01-02T03:04:05Z\"},"
            "{\"a\":2,\"b\":0.5,\"d\":\"2024-01-02T03:04:05+08:00\"},"
            "{\"a\":3,\"b\":9e999,\"d\":\"not a date\"}]");
  // An empty export is an empty array, where the console answers null.
  EXPECT_EQ(exportAs("json", "SELECT%20*%20FROM%20t%20WHERE%200").body, "[]");
  // The format name is case-sensitive, and an unknown one falls back to CSV instead of failing.
  EXPECT_EQ(exportAs("JSON", "SELECT%201").header("Content-Type"), "text/csv; charset=utf-8");

  struct Refusal {
    std::string sql;
    int status;
    std::string body;
  } refusals[] = {
      {"%20%20", 400, "{\"error\":\"缺少 sql 参数\",\"code\":\"SQL_REQUIRED\"}\n"},
      {"WITH%20a%20AS%20(SELECT%201)%20SELECT%20*%20FROM%20a", 400,
       "{\"error\":\"仅支持 SELECT 查询导出\",\"code\":\"SELECT_ONLY\"}\n"},
      {"SELECT%201%3B%20DELETE%20FROM%20t", 400, "{\"error\":\"仅支持 SELECT 查询导出\",\"code\":\"SELECT_ONLY\"}\n"},
      {"SELECT%20*%20FROM%20nowhere", 400,
       "{\"error\":\"SQL 执行错误: no such table: nowhere\",\"code\":\"SQL_ERROR\"}\n"},
  };
  // Export accepts less than the console: the WITH query that the console answers is refused here.
  // The count after the loop shows that the DELETE behind the semicolon did not run.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.sql);
    auto res = exportAs("csv", r.sql);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.body, r.body);
  }
  EXPECT_EQ(sqliteQuery(file_, "SELECT count(*) FROM t;"), "3\n");
}
