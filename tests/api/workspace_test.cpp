// Opening, describing, saving and closing databases, the file listing, and
// the user's history and settings, through the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "harness.hpp"

using namespace apitest;
namespace fs = std::filesystem;

namespace {

// The path is pasted in without JSON escaping, so callers must pass text free of quotes and
// backslashes. openBody("a.db") gives {"path":"a.db"}.
std::string openBody(const std::string& path) { return "{\"path\":\"" + path + "\"}"; }

// Two users behind a trusted gateway.
ServerOptions gatewayOptions() {
  // The other tests start a plain Server and work in the test-user folder; with these options the
  // user comes from a header on each request instead.
  ServerOptions options;
  options.authDisabled = false;
  options.env["TRUST_GATEWAY_HEADERS"] = "true";
  return options;
}

// The result is passed as the extra headers of a single request, so one server can be asked as
// alice and then as bob within the same test.
std::vector<std::pair<std::string, std::string>> as(const std::string& user) { return {{"X-HC-User-ID", user}}; }

}  // namespace

TEST(Workspace, OpenInfoSaveClose) {
  Server server;
  // The file sits below the user's own folder, which is why the requests can name it as
  // reports/sales.db.
  std::string file = server.dataDir() + "/test-user/reports/sales.db";
  makeDatabase(file,
               "CREATE TABLE orders(id INTEGER PRIMARY KEY, total REAL); INSERT INTO orders VALUES (1, 9.5);"
               "CREATE VIEW big AS SELECT * FROM orders WHERE total > 5;");

  // This body is untidy on purpose: the key is spelled Path, there is an unknown key, and text
  // follows the closing brace. The open must still succeed.
  auto open = server.request("POST", "/api/databases/open", "{\"Path\":\"reports/sales.db\",\"other\":1} trailing");
  ASSERT_EQ(open.status, 201) << open.body;
  std::string id = dbIdOf(open);
  ASSERT_EQ(id.size(), 32u) << open.body;
  // The view is listed beside the table, and big comes before orders although it was created
  // later.
  EXPECT_EQ(open.body, "{\"dbID\":\"" + id + "\",\"name\":\"sales.db\",\"size\":" +
                           std::to_string(fs::file_size(file)) + ",\"tables\":[\"big\",\"orders\"]}\n");
  // The same file is opened again, this time by a path that starts with the user's folder. It must
  // get an id of its own, which the end of the test relies on.
  auto again = server.request("POST", "/api/databases/open", openBody("/test-user/reports/sales.db"));
  EXPECT_EQ(again.status, 201);
  EXPECT_NE(dbIdOf(again), id);

  auto info = server.get("/api/databases/" + id + "/info");
  ASSERT_EQ(info.status, 200);
  // modTime and size are matched by shape only, because the time differs on each run. The id and
  // the full path on disk have to appear as given.
  EXPECT_TRUE(std::regex_match(
      info.body,
      std::regex("\\{\"dbID\":\"" + id + "\",\"modTime\":\"[0-9T:.+Z-]+\",\"name\":\"sales.db\",\"path\":\"" + file +
                 "\",\"size\":\\d+,\"sizeCategory\":\"direct\",\"tables\":\\[\"big\",\"orders\"\\]\\}\n")))
      << info.body;

  auto save = server.request("POST", "/api/databases/" + id + "/save");
  EXPECT_EQ(save.status, 200) << save.body;
  EXPECT_EQ(save.body,
            "{\"Success\":true,\"Path\":\"" + file + "\",\"Size\":" + std::to_string(fs::file_size(file)) + "}\n");
  // The row is read from the file on disk rather than through the server, so this shows that the
  // data survived the save.
  EXPECT_EQ(sqliteQuery(file, "SELECT total FROM orders;"), "9.5\n");
  // No temporary file may be left beside the database once the save has answered.
  EXPECT_FALSE(fs::exists(file + ".tessaly.tmp"));

  // Only the file loses its write bits; the folder stays writable. The expected 403 therefore has
  // to come from the state of the file itself.
  fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  auto readOnly = server.request("POST", "/api/databases/" + id + "/save");
  EXPECT_EQ(readOnly.status, 403);
  EXPECT_EQ(readOnly.body, "{\"error\":\"Database file is read-only\",\"code\":\"READ_ONLY\"}\n");

  // The second pass closes an id that is already closed and expects the same answer, so closing
  // can be repeated without an error.
  for (int i = 0; i < 2; ++i) {
    auto close = server.request("POST", "/api/databases/" + id + "/close");
    EXPECT_EQ(close.status, 200);
    EXPECT_EQ(close.body, "{\"status\":\"closed\"}\n");
  }
  EXPECT_EQ(server.get("/api/databases/" + id + "/info").body,
            "{\"error\":\"Database not found\",\"code\":\"DB_NOT_FOUND\"}\n");
  EXPECT_EQ(server.request("POST", "/api/databases/" + id + "/save").body,
            "{\"error\":\"Database not found\",\"code\":\"DB_NOT_FOUND\"}\n");
  EXPECT_EQ(server.get("/api/databases/" + dbIdOf(again) + "/info").status, 200) << "the other open stays usable";
}

TEST(Workspace, OpenRefusals) {
  Server server;
  // An ofstream does not create folders, so the user's folder has to exist before notes.db is
  // written.
  fs::create_directories(server.dataDir() + "/test-user");
  std::ofstream(server.dataDir() + "/test-user/notes.db")
      << "this is not a database, just some text that is long enough";
  // The error field holds only the start of the expected message, so a case can stop before the
  // part that varies.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "Invalid request body"},
      {"[1]", 400, "Invalid request body"},
      {"{\"path\":5}", 400, "Invalid request body"},
      {"{nope", 400, "Invalid request body"},
      {"null", 400, "path is required"},
      {"{\"path\":\"\"}", 400, "path is required"},
      {openBody("../bob/x.db"), 400, "Invalid path: path traversal detected: path does not contain user ID segment"},
      {openBody("../../etc/test-user"), 400, "Invalid path: path traversal detected: "},
      {openBody("notes.db"), 500, "Failed to read database"},
      {openBody("missing-dir/x.db"), 404, "Failed to open database: no such folder"},
  };
  // A JSON null counts as a valid body with no path, so it gets "path is required", while an array
  // or a numeric path is rejected as a bad body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = server.request("POST", "/api/databases/open", c.body);
    EXPECT_EQ(res.status, c.status);
    // rfind with position 0 can match only at the very start, which makes this a "starts with"
    // test.
    EXPECT_EQ(res.body.rfind("{\"error\":\"" + c.error, 0), 0u) << res.body;
  }
  // A missing file in an existing folder is created, with size 0 and no tables. Compare
  // missing-dir/x.db above, where the folder itself is absent and the answer is 404.
  auto created = server.request("POST", "/api/databases/open", openBody("fresh.db"));
  EXPECT_EQ(created.status, 201);
  EXPECT_NE(created.body.find("\"name\":\"fresh.db\",\"size\":0,\"tables\":[]"), std::string::npos) << created.body;
  EXPECT_NE(server.log().find("Failed to list tables: "), std::string::npos);
}

TEST(Workspace, DatabasesBelongToTheirOpener) {
  Server server(gatewayOptions());
  // Table t really exists, so a 404 from the table routes below cannot be caused by a wrong table
  // name.
  makeDatabase(server.dataDir() + "/alice/a.db", "CREATE TABLE t(x);");
  auto open = server.request("POST", "/api/databases/open", openBody("a.db"), as("alice"));
  ASSERT_EQ(open.status, 201) << open.body;
  std::string id = dbIdOf(open);
  std::string base = "/api/databases/" + id;
  // Each probe is sent as bob against the id that alice opened. The bodies are empty, so the
  // ownership answer has to win over any complaint about the body.
  struct Probe {
    const char* method;
    std::string target;
  } probes[] = {
      {"GET", base + "/info"},
      {"POST", base + "/save"},
      {"POST", base + "/close"},
      {"GET", base + "/tables"},
      {"GET", base + "/tables/meta"},
      {"GET", base + "/tables/t/schema"},
      {"GET", base + "/tables/t/indexes"},
      {"GET", base + "/tables/t/triggers"},
      {"GET", base + "/tables/t/init"},
      {"GET", base + "/tables/t/rows"},
      {"POST", base + "/tables/t/rows"},
      {"PUT", base + "/tables/t/rows"},
      {"DELETE", base + "/tables/t/rows"},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.target);
    auto res = server.request(p.method, p.target, "", as("bob"));
    EXPECT_EQ(res.status, 404);
    // This is the same answer that a closed id gets, so bob cannot tell from it that the id is in
    // use.
    EXPECT_EQ(res.body, "{\"error\":\"Database not found\",\"code\":\"DB_NOT_FOUND\"}\n");
  }
  // One of the probes was a close, so this also proves that bob's close had no effect.
  EXPECT_EQ(server.get(base + "/info", as("alice")).status, 200) << "still open for its owner";
  EXPECT_EQ(server.request("POST", "/api/databases/open", openBody("../alice/a.db"), as("bob")).status, 400);
}

TEST(Workspace, ListsTheUsersFolder) {
  Server server;
  std::string home = server.dataDir() + "/test-user";
  fs::create_directories(home + "/z");
  fs::create_directories(home + "/C");
  // The sizes are chosen to add up: 5 for b.db, 0 for A.db, 2 for notes and 1 for the archive give
  // the totalSize of 8.
  std::ofstream(home + "/b.db") << "12345";
  std::ofstream(home + "/A.db") << "";
  std::ofstream(home + "/notes") << "xy";
  std::ofstream(home + "/archive.tar.gz") << "x";

  auto list = server.get("/api/files/list");
  ASSERT_EQ(list.status, 200);
  // Folders come first, then files by name. A folder's size is optional here, the empty A.db has
  // no size key, only the last suffix counts as ext (gz), and notes has none.
  std::regex expected(
      "\\{\"entries\":\\[\\{\"name\":\"C\",\"isDir\":true(,\"size\":\\d+)?\\},\\{\"name\":\"z\",\"isDir\":true(,\"size\":\\d+)?\\},"
      "\\{\"name\":\"A.db\",\"isDir\":false,\"ext\":\"db\"\\},\\{\"name\":\"archive.tar.gz\",\"isDir\":false,\"size\":1,\"ext\":\"gz\"\\},"
      "\\{\"name\":\"b.db\",\"isDir\":false,\"size\":5,\"ext\":\"db\"\\},\\{\"name\":\"notes\",\"isDir\":false,\"size\":2\\}\\],"
      "\"rootDir\":\"" +
      home + "\",\"current\":\"\",\"totalSize\":8\\}\n");
  EXPECT_TRUE(std::regex_match(list.body, expected)) << list.body;
  auto root = server.get("/api/files/list?path=%2F");
  // The comparison stops at "current", so "/" must give the same entries and rootDir as no path,
  // while the remaining fields may differ.
  EXPECT_EQ(root.body.substr(0, root.body.find("\"current\"")), list.body.substr(0, list.body.find("\"current\"")));
  EXPECT_EQ(server.get("/api/files/list?path=..").body,
            "{\"error\":\"Path traversal denied\",\"code\":\"PATH_TRAVERSAL\"}\n");
  // Decoded, this is z/../../other: the first ".." cancels z and the second one climbs out of the
  // user's folder.
  EXPECT_EQ(server.get("/api/files/list?path=z%2F..%2F..%2Fother").status, 400);
  // Naming a file instead of a folder is not an error; it yields an empty listing, in the same
  // form as the empty folder z.
  auto file = server.get("/api/files/list?path=b.db");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "{\"entries\":[],\"rootDir\":\"" + home + "\",\"current\":\"b.db\"}\n");
  auto empty = server.get("/api/files/list?path=z");
  EXPECT_EQ(empty.body, "{\"entries\":[],\"rootDir\":\"" + home + "\",\"current\":\"z\"}\n");
}

TEST(Workspace, HistoryAndSettings) {
  Server server;
  EXPECT_EQ(server.get("/api/files/history").body, "[]\n");
  EXPECT_EQ(server.get("/api/settings").body, "{}\n");
  makeDatabase(server.dataDir() + "/test-user/one.db", "CREATE TABLE t(x);");
  makeDatabase(server.dataDir() + "/test-user/sub/two.db", "CREATE TABLE t(x);");
  // one.db is opened twice, so the history must hold two entries, with one.db moved back to the
  // front and not repeated.
  for (const char* path : {"one.db", "sub/two.db", "one.db"}) {
    ASSERT_EQ(server.request("POST", "/api/databases/open", openBody(path)).status, 201);
  }
  auto history = server.get("/api/files/history");
  EXPECT_TRUE(std::regex_match(
      history.body, std::regex("\\[\\{\"path\":\"one.db\",\"name\":\"one.db\",\"openedAt\":\\d{13}\\},"
                               "\\{\"path\":\"sub/two.db\",\"name\":\"two.db\",\"openedAt\":\\d{13}\\}\\]\n")))
      << history.body;

  EXPECT_EQ(server.request("PUT", "/api/settings", "{\"locale\":\"en-US\"}").body, "{\"status\":\"ok\"}\n");
  // An empty locale leaves the stored one alone, and fields left out are kept too: en-US from the
  // first request is still there after this one.
  EXPECT_EQ(server.request("PUT", "/api/settings", "{\"theme\":\"dark\",\"locale\":\"\"}").status, 200);
  EXPECT_EQ(server.request("PUT", "/api/settings", "{\"theme\":3}").body,
            "{\"error\":\"Invalid request body\",\"code\":\"INVALID_BODY\"}\n");
  EXPECT_EQ(server.request("PUT", "/api/settings", "[]").status, 400);
  // The theme must still be dark, so the rejected requests just before changed nothing.
  auto settings = server.get("/api/settings");
  EXPECT_NE(settings.body.find("],\"locale\":\"en-US\",\"theme\":\"dark\"}"), std::string::npos) << settings.body;

  // Settings and history share one file per user, kept outside the user's own folder.
  std::ifstream file(server.dataDir() + "/.tessaly/test-user.json");
  std::string stored((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(stored.rfind("{\n  \"history\": [\n    {\n      \"path\": \"one.db\",", 0), 0u) << stored;
  // The last byte is the closing brace, so the stored file has no final newline.
  EXPECT_EQ(stored.back(), '}');
}
