// The console's history, the saved queries and the plan endpoint through the real binary.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.hpp"

using namespace apitest;
namespace json = boost::json;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Gives a JSON string with its quotes and escapes, so SQL that contains quotes or backslashes can
// be put into a request body.
std::string quoted(const std::string& s) { return json::serialize(json::value(s)); }

// Runs the server with the settings of behindGateway(), so a test acts as any user by naming them
// in a header. Each user's files lie in a folder of that name under the data folder.
class QueryBookApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.authDisabled = false;
    options.env["TRUST_GATEWAY_HEADERS"] = "true";
    server_ = std::make_unique<Server>(options);
    file_ = server_->dataDir() + "/alice/q.db";
    // The recursive query fills big with 12000 rows, a number the plan test expects in its answer.
    makeDatabase(
        file_,
        "CREATE TABLE small(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO small VALUES (1,'a'),(2,'b');"
        "CREATE TABLE big(x INTEGER, y INTEGER);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 12000) INSERT INTO big SELECT x, x FROM c;");
    id_ = open("alice", "q.db");
  }

  static Headers as(const std::string& user) { return {{"X-HC-User-ID", user}}; }

  // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void. After a
  // failure the ID is "".
  std::string open(const std::string& user, const std::string& path) {
    auto res = server_->request("POST", "/api/databases/open", "{\"path\":" + quoted(path) + "}", as(user));
    std::string id = dbIdOf(res);
    EXPECT_FALSE(id.empty()) << res.body;
    return id;
  }
  // Uses alice's database ID whoever the user is, which lets a test try it as bob. "confirm" is
  // sent only when true.
  Response run(const std::string& sql, bool confirm = false, const std::string& user = "alice") {
    return server_->request("POST", "/api/databases/" + id_ + "/query",
                            "{\"sql\":" + quoted(sql) + (confirm ? ",\"confirm\":true}" : "}"), as(user));
  }
  Response plan(const std::string& sql) {
    return server_->request("POST", "/api/databases/" + id_ + "/query/plan", "{\"sql\":" + quoted(sql) + "}",
                            as("alice"));
  }
  // An answer without an "entries" array makes the parsing throw, which also fails the test.
  json::array entries(const std::string& target, const std::string& user = "alice") {
    auto res = server_->get(target, as(user));
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body).at("entries").as_array();
  }
  // `query` includes its question mark, as in "?q=small&limit=1". The order is the server's own.
  std::vector<std::string> historySql(const std::string& query = "", const std::string& user = "alice") {
    std::vector<std::string> out;
    for (const auto& e : entries("/api/queries/history" + query, user)) out.emplace_back(e.at("sql").as_string());
    return out;
  }

  std::unique_ptr<Server> server_;
  std::string file_, id_;
};

}  // namespace

// Five runs leave three entries. The last statement equals the first once trimmed, so it stands at
// the front and its older entry is gone, although other runs lie between them.
TEST_F(QueryBookApi, HistoryRecordsEveryRunNewestFirstAndCollapsesRepeats) {
  ASSERT_EQ(run("SELECT * FROM small").status, 200);
  ASSERT_EQ(run("UPDATE small SET v = 'c' WHERE id = 1", true).status, 200);
  // A failed run is recorded too, with its error text.
  ASSERT_EQ(run("SELECT * FROM nowhere").status, 400);
  ASSERT_EQ(run("DELETE FROM small").status, 200);        // asks for confirmation: nothing ran, nothing recorded
  ASSERT_EQ(run("  SELECT * FROM small  ").status, 200);  // the same statement again

  auto list = entries("/api/queries/history");
  ASSERT_EQ(list.size(), 3u) << json::serialize(list);
  const auto& newest = list[0].as_object();
  EXPECT_EQ(newest.at("sql"), "SELECT * FROM small");
  EXPECT_EQ(newest.at("path"), "q.db");
  // Still two rows, which also shows that the unconfirmed DELETE did not run.
  EXPECT_EQ(newest.at("rows"), 2);
  // Tells milliseconds from seconds: the same time in seconds would be about a thousand times
  // smaller.
  EXPECT_GT(newest.at("at").as_int64(), 1'600'000'000'000);
  EXPECT_TRUE(newest.contains("duration_ms"));
  EXPECT_FALSE(newest.contains("error"));
  EXPECT_EQ(list[1].at("sql"), "SELECT * FROM nowhere");
  EXPECT_NE(std::string(list[1].at("error").as_string()).find("no such table"), std::string::npos);
  // A write reports "affected" and a SELECT reports "rows"; neither has the other's member.
  EXPECT_EQ(list[2].at("affected"), 1);
  EXPECT_FALSE(list[2].as_object().contains("rows"));

  // Search ignores letter case; limit cuts the newest first.
  EXPECT_EQ(historySql("?q=nowHERE"), std::vector<std::string>{"SELECT * FROM nowhere"});
  // "small" occurs in the SELECT and in the UPDATE; the limit leaves the newer one.
  EXPECT_EQ(historySql("?q=small&limit=1"), std::vector<std::string>{"SELECT * FROM small"});
  // "5x" must be refused as a whole and not read as 5.
  for (std::string bad : {"0", "-3", "x", "5x"}) {
    auto res = server_->get("/api/queries/history?limit=" + bad, as("alice"));
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_NE(res.body.find("\"code\":\"INVALID_REQUEST\""), std::string::npos);
  }

  // The book is on disk beside the settings, in the state folder, written whole.
  auto path = server_->dataDir() + "/.tessaly/queries/alice.json";
  for (int i = 0; i < 100 && historySql().size() != 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool onDisk = false;
  // Polls for up to 200 × 10 ms = 2 seconds, so the test does not rely on the file being written
  // before the answers arrive.
  for (int i = 0; i < 200 && !onDisk; ++i) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    onDisk = text.str().find("SELECT * FROM nowhere") != std::string::npos;
    if (!onDisk) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(onDisk) << path;
  for (const auto& entry : std::filesystem::directory_iterator(server_->dataDir() + "/.tessaly/queries")) {
    EXPECT_EQ(entry.path().filename(), "alice.json");  // no temporary file left behind
  }
}

TEST_F(QueryBookApi, HistoryKeepsTheLast500AndBelongsToItsUser) {
  // The statements differ, so none collapse. Of SELECT 0 to SELECT 502 the last 500 start at 503 -
  // 500 = 3.
  for (int i = 0; i < 503; ++i) ASSERT_EQ(run("SELECT " + std::to_string(i)).status, 200);
  auto all = historySql();
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front(), "SELECT 502");
  EXPECT_EQ(all.back(), "SELECT 3");

  // Bob opens his own file; he sees only his runs, and cannot run on alice's database.
  makeDatabase(server_->dataDir() + "/bob/b.db", "CREATE TABLE z(x);");
  std::string bobDb = open("bob", "b.db");
  ASSERT_EQ(
      server_->request("POST", "/api/databases/" + bobDb + "/query", "{\"sql\":\"SELECT 'bob'\"}", as("bob")).status,
      200);
  // For bob alice's database does not exist: he gets 404, as for an unknown ID.
  EXPECT_EQ(run("SELECT 'intruder'", false, "bob").status, 404);
  // The refused run is in neither history: bob's holds his one statement, and a search in alice's
  // finds nothing.
  EXPECT_EQ(historySql("", "bob"), std::vector<std::string>{"SELECT 'bob'"});
  EXPECT_EQ(historySql("?q=intruder"), std::vector<std::string>{});

  // Clearing is per user too.
  auto cleared = server_->request("DELETE", "/api/queries/history", "", as("bob"));
  EXPECT_EQ(cleared.body, "{\"status\":\"cleared\"}\n");
  EXPECT_TRUE(historySql("", "bob").empty());
  EXPECT_EQ(historySql().size(), 500u);
  // Without the user header there is no caller, hence 401.
  EXPECT_EQ(server_->get("/api/queries/history").status, 401);
}

TEST_F(QueryBookApi, SavedQueriesCreateListRenameDeleteWithUniqueNames) {
  auto post = [&](const std::string& body, const std::string& user = "alice") {
    return server_->request("POST", "/api/queries/saved", body, as(user));
  };
  // The spaces around the name are trimmed before it is stored.
  auto created = post(R"({"name":" Big rows ","sql":"SELECT * FROM big"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto saved = json::parse(created.body).as_object();
  std::string id(saved.at("id").as_string());
  EXPECT_EQ(saved.at("name"), "Big rows");
  // A second name is needed for the clash when the first query is renamed below.
  ASSERT_EQ(post(R"({"name":"other","sql":"SELECT 1"})").status, 201);

  // Each request is refused, so alice's two queries are unchanged for the checks after the loop.
  // Names clash without regard to case, and a name of spaces counts as empty.
  struct Case {
    std::string method, target, body;
    int status;
    std::string code;
  } cases[] = {
      {"POST", "/api/queries/saved", R"({"name":"big ROWS","sql":"SELECT 2"})", 409, "NAME_TAKEN"},
      {"POST", "/api/queries/saved", R"({"name":"  ","sql":"SELECT 2"})", 400, "INVALID_REQUEST"},
      {"POST", "/api/queries/saved", R"({"name":"n","sql":""})", 400, "INVALID_REQUEST"},
      {"POST", "/api/queries/saved", R"({"name":5,"sql":"SELECT 2"})", 400, "INVALID_REQUEST"},
      {"POST", "/api/queries/saved", "not json", 400, "INVALID_REQUEST"},
      {"PUT", "/api/queries/saved/" + id, R"({"name":"OTHER"})", 409, "NAME_TAKEN"},
      {"PUT", "/api/queries/saved/nope", R"({"name":"x"})", 404, "NOT_FOUND"},
      {"DELETE", "/api/queries/saved/nope", "", 404, "NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto res = server_->request(c.method, c.target, c.body, as("alice"));
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << res.body;
  }

  // Renaming to its own name in another case is no clash; the statement changes alone.
  auto renamed = server_->request("PUT", "/api/queries/saved/" + id, R"({"name":"BIG rows","sql":"SELECT x FROM big"})",
                                  as("alice"));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json::parse(renamed.body).at("sql"), "SELECT x FROM big");

  // Another user neither sees, changes nor deletes alice's queries, and may use the same names.
  EXPECT_TRUE(entries("/api/queries/saved", "bob").empty());
  // To bob the ID looks unknown, so he gets the same 404 as for "nope" above.
  EXPECT_EQ(server_->request("PUT", "/api/queries/saved/" + id, R"({"name":"mine"})", as("bob")).status, 404);
  EXPECT_EQ(server_->request("DELETE", "/api/queries/saved/" + id, "", as("bob")).status, 404);
  EXPECT_EQ(post(R"({"name":"big rows","sql":"SELECT 3"})", "bob").status, 201);

  // Still two: the refused requests added nothing, and bob's query of the same name is not listed
  // here.
  auto list = entries("/api/queries/saved");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name"), "BIG rows");
  EXPECT_EQ(server_->request("DELETE", "/api/queries/saved/" + id, "", as("alice")).body, "{\"status\":\"deleted\"}\n");
  list = entries("/api/queries/saved");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("name"), "other");
}

TEST_F(QueryBookApi, SavedQueriesKeepTheirChartAsGiven) {
  auto send = [&](const std::string& method, const std::string& target, const std::string& body) {
    return server_->request(method, target, body, as("alice"));
  };
  // The empty "series" must come back as well; members are kept even when they hold nothing.
  std::string chart = R"({"type":"bar","x":"v","y":["id"],"series":"","agg":"sum"})";
  auto created =
      send("POST", "/api/queries/saved", R"({"name":"c","sql":"SELECT * FROM small","chart":)" + chart + "}");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id(json::parse(created.body).at("id").as_string());
  // Compares parsed values, so spacing and the order of members do not matter.
  EXPECT_EQ(json::parse(created.body).at("chart"), json::parse(chart));
  // Listed with it.
  EXPECT_EQ(entries("/api/queries/saved").at(0).at("chart"), json::parse(chart));

  // The chart must be an object of limited size: 3000 characters in one member are too many, and a
  // plain string is refused as well.
  std::string big = R"({"name":"d","sql":"SELECT 1","chart":{"x":")" + std::string(3000, 'a') + "\"}}";
  for (const auto& body : {std::string(R"({"name":"d","sql":"SELECT 1","chart":"bar"})"), big}) {
    auto res = send("POST", "/api/queries/saved", body);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_NE(res.body.find("INVALID_REQUEST"), std::string::npos) << res.body;
  }
  // A change without "chart" keeps it; null removes it; entries without one have no member.
  auto renamed = send("PUT", "/api/queries/saved/" + id, R"({"name":"c2"})");
  // A PUT changes the members it names, so the rename leaves the chart alone.
  EXPECT_EQ(json::parse(renamed.body).at("chart"), json::parse(chart));
  // null and a missing member differ here: null removes the chart.
  auto cleared = send("PUT", "/api/queries/saved/" + id, R"({"chart":null})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_FALSE(json::parse(cleared.body).as_object().contains("chart")) << cleared.body;
}

TEST_F(QueryBookApi, PlanDescribesWithoutRunning) {
  auto joined = plan("SELECT s.v, b.y FROM small s JOIN big AS b ON b.x = s.id");
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_FALSE(json::parse(joined.body).at("plan").as_array().empty());
  // The alias "b" leads back to the table "big" (unless the engine chose to scan "small" first).
  auto scanned = plan("SELECT * FROM big AS b WHERE b.y > 3");
  // Matched as literal text, so the order of these members counts. The 12000 rows are those made
  // in SetUp, and "rows_capped" is false because the count is exact.
  EXPECT_NE(scanned.body.find(R"("full_scan":true,"table":"big","rows":12000,"rows_capped":false,"large":true)"),
            std::string::npos)
      << scanned.body;

  // Explaining a command runs nothing; a second statement cannot ride along.
  struct Case {
    std::string sql;
    int status;
    std::string code;
  } cases[] = {
      {"DELETE FROM small", 200, ""},
      {"DROP TABLE small;", 200, ""},
      {"SELECT 1; DELETE FROM small", 400, "MULTI_STATEMENT"},
      {"SELECT 1; -- trailing note", 200, ""},
      {"SELECT 1;;", 200, ""},
      {"SELECT * FROM missing", 400, "SQL_ERROR"},
      {"ATTACH '/etc/passwd' AS x", 400, "SQL_ERROR"},
      {"  ", 400, "EMPTY_SQL"},
  };
  // A trailing comment or a bare semicolon is no second statement, while a real one is refused.
  // ATTACH fails even though it would only be explained.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = plan(c.sql);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty code marks a case that succeeds and has no error code to look for.
    if (!c.code.empty()) {
      EXPECT_NE(r.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << r.body;
    }
  }
  // Asks the file itself through the sqlite3 shell. Had the explained DELETE run, the count would
  // be 0; had the DROP run, the table would be missing.
  EXPECT_EQ(sqliteQuery(file_, "SELECT count(*) FROM small;"), "2\n");
  // Plans are no runs: the history stays empty.
  EXPECT_TRUE(historySql().empty());
  // A plan needs access to the database just as a run does, so bob is told that it does not exist.
  auto other = server_->request("POST", "/api/databases/" + id_ + "/query/plan", "{\"sql\":\"SELECT 1\"}", as("bob"));
  EXPECT_EQ(other.status, 404);
  EXPECT_NE(other.body.find("DB_NOT_FOUND"), std::string::npos);
}
