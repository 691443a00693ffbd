// What another site's page can make a signed-in user's browser do: every
// request a browser marks as foreign is refused before any work, the app's
// own requests and callers without browser markers go through, and every
// answer carries the page's browser policies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "api/harness.hpp"
#include "service/sqlite/database.hpp"

using namespace apitest;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

namespace {

// Reads a whole file as raw bytes so that two states can be compared exactly. A file that cannot
// be opened gives an empty string, the same as an empty file.
std::string fileBytes(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace

// Sends the same five requests once for each combination of browser headers and compares the
// outcome with the refused flag. The refused uploads carry a real replacement file, so a check
// made too late would show up as changed bytes in a.db.
TEST(CrossSite, ForeignRequestsAreRefusedBeforeAnyWork) {
  Server server;
  const std::string dir = server.dataDir() + "/test-user";
  makeDatabase(dir + "/a.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  makeDatabase(dir + "/other.db", "CREATE TABLE evil(y);");
  // These are the bytes of a valid database, so the upload can succeed in the rounds where it is
  // let through.
  const std::string replacement = fileBytes(dir + "/other.db");

  struct Marker {
    const char* name;
    Headers headers;
    // Covers the upload, the list and the settings change only. The health check and the page must
    // answer 200 in every round.
    bool refused;
  } markers[] = {
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}}, true},
      {"same-site (a sibling subdomain)", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"foreign Origin, no fetch metadata", {{"Origin", "https://evil.example"}}, true},
      {"Origin null", {{"Origin", "null"}}, true},
      {"same host, other port", {{"Origin", "http://127.0.0.1:9"}}, true},
      {"same-origin", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1"}}, false},
      {"typed address (none)", {{"Sec-Fetch-Site", "none"}}, false},
      {"own Origin, no fetch metadata", {{"Origin", "http://127.0.0.1"}}, false},
      {"no browser markers (curl)", {}, false},
  };
  for (const auto& m : markers) {
    SCOPED_TRACE(m.name);
    // Read anew in each round, because an accepted upload replaces a.db and the repair afterwards
    // changes it again.
    const std::string before = fileBytes(dir + "/a.db");
    // A page can send a text/plain POST to another site without a pre-flight, so the upload has to
    // be stopped by the server's own check.
    Headers textPlain = m.headers;
    textPlain.emplace_back("Content-Type", "text/plain");
    // A change, a read, the health check and the page.
    auto upload = server.request("POST", "/api/files/upload?path=a.db&overwrite=true", replacement, textPlain);
    auto list = server.get("/api/files/list", m.headers);
    auto settings = server.request("PUT", "/api/settings", R"({"theme":"dark"})", textPlain);
    auto health = server.get("/health", m.headers);
    auto page = server.get("/", m.headers);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(page.status, 200);
    if (m.refused) {
      for (const auto* r : {&upload, &list, &settings}) {
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->body, "{\"error\":\"Cross-site request refused\",\"code\":\"CROSS_SITE\"}\n");
      }
      EXPECT_EQ(fileBytes(dir + "/a.db"), before) << "the file must not change";
    } else {
      EXPECT_EQ(upload.status, 200) << upload.body;
      EXPECT_EQ(list.status, 200);
      EXPECT_NE(list.body.find("a.db"), std::string::npos);
      EXPECT_EQ(settings.status, 200) << settings.body;
      // The accepted upload left a.db with the table evil. This puts t back so the next round
      // starts from a usable file.
      makeDatabase(dir + "/a.db", "DROP TABLE IF EXISTS evil; CREATE TABLE IF NOT EXISTS t(x);");
    }
  }
  // A forced sign-out and a disguised path are refused too; the log names the refusal.
  EXPECT_EQ(server.get("/auth/logout", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  // %61 is an encoded "a", so this is /api/files/list once decoded. The check must look at the
  // decoded path, or the spelling would slip past it.
  EXPECT_EQ(server.get("/%61pi/files/list", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_NE(server.log().find("Refused cross-site request: POST /api/files/upload"), std::string::npos);
  // The pre-flight still answers (it runs nothing); what follows it is refused.
  EXPECT_EQ(server.request("OPTIONS", "/api/settings", "", {{"Sec-Fetch-Site", "cross-site"}}).status, 204);
}

TEST(CrossSite, TheOwnOriginFollowsThePublicScheme) {
  // Behind a TLS proxy the page is https: its Origin is the request's Host with that scheme.
  Server server({.env = {{"OIDC_REDIRECT_URL", "https://app.example/auth/callback"}}});
  EXPECT_EQ(server.get("/api/files/list", {{"Origin", "https://127.0.0.1"}}).status, 200);
  // 443 is the default port of https, so naming it makes no difference. Below, the right host with
  // the http scheme is foreign.
  EXPECT_EQ(server.get("/api/files/list", {{"Origin", "https://127.0.0.1:443"}}).status, 200);
  EXPECT_EQ(server.get("/api/files/list", {{"Origin", "http://127.0.0.1"}}).status, 403);

  // With proxy headers trusted, X-Forwarded-Proto sets the scheme for each request. Without that
  // header the scheme is http again, so the same https Origin is refused.
  Server proxied({.env = {{"TRUST_PROXY_HEADERS", "true"}}});
  EXPECT_EQ(proxied.get("/api/files/list", {{"Origin", "https://127.0.0.1"}, {"X-Forwarded-Proto", "https"}}).status,
            200);
  EXPECT_EQ(proxied.get("/api/files/list", {{"Origin", "https://127.0.0.1"}}).status, 403);
}

TEST(CrossSite, EveryAnswerCarriesThePagePolicies) {
  Server server({.env = {{"TRUST_GATEWAY_HEADERS", "true"}}, .authDisabled = false});
  const std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
      "base-uri 'none'; frame-ancestors 'self'; form-action 'self'";
  // The targets mix pages, the health check, an API call and an unknown API path. Only headers are
  // compared, since the policies must be present whatever the status is.
  for (const char* target : {"/", "/browser/t", "/health", "/api/files/list", "/api/nope"}) {
    SCOPED_TRACE(target);
    auto r = server.get(target, {{"X-HC-User-ID", "alice"}});
    EXPECT_EQ(r.header("Content-Security-Policy"), csp);
    EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
    EXPECT_EQ(r.header("Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  }
  // Health checks are never refused, whatever a gateway adds.
  EXPECT_EQ(server.get("/health", {{"X-HC-User-ID", "../x"}}).status, 200);
  // A user id containing ../ could lead out of the user's folder, so API calls with it get 401,
  // while the health check above ignores the header.
  EXPECT_EQ(server.get("/api/files/list", {{"X-HC-User-ID", "../x"}}).status, 401);
  // The sign-in problem page keeps its own, stricter policy.
  auto problem = server.get("/auth/callback?error=access_denied", {{"Accept", "text/html"}});
  // Only the start of the policy is compared, so the rest of it may change without breaking this
  // test.
  EXPECT_EQ(problem.header("Content-Security-Policy").rfind("default-src 'none'", 0), 0u)
      << problem.header("Content-Security-Policy");
}

// Holds an exclusive lock on the file from outside the server and checks that reads, writes,
// console statements and exports all give up in bounded time with the same retryable answer.
TEST(CrossSite, ALockedFileIsWaitedForOncePerRequest) {
  Server server;
  const std::string file = server.dataDir() + "/test-user/locked.db";
  makeDatabase(file, "CREATE TABLE t(id INTEGER PRIMARY KEY, x); INSERT INTO t VALUES (1, 'a');");
  auto open = server.request("POST", "/api/databases/open", "{\"path\":\"locked.db\"}");
  const std::string id = dbIdOf(open);
  ASSERT_FALSE(id.empty()) << open.body;
  const std::string db = "/api/databases/" + id;
  // This connection belongs to the test process and not to the server, so it competes for the file
  // as another program would.
  auto other = tessaly::sqlite::Database::open(file);
  ASSERT_TRUE(other);
  auto lease = (*other)->acquire();
  ASSERT_TRUE(lease);
  // The transaction stays open on this lease through the whole loop, and its uncommitted row 2
  // must not be visible at the end.
  ASSERT_TRUE((*lease)->execScript("BEGIN EXCLUSIVE; INSERT INTO t VALUES (2, 'other')"));

  struct Call {
    const char* method;
    std::string target, body;
  } calls[] = {
      {"GET", db + "/tables/t/init", ""},
      {"GET", db + "/tables/t/rows?page=1&pageSize=50&sortBy=x&sortOrder=desc", ""},
      {"POST", db + "/tables/t/rows", R"({"data":{"x":"server"}})"},
      {"POST", db + "/query", R"({"sql":"SELECT * FROM t"})"},
      {"POST", db + "/query", R"({"sql":"UPDATE t SET x = 'b'","confirm":true})"},
      {"GET", db + "/export?sql=SELECT%20*%20FROM%20t&format=csv", ""},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto start = Clock::now();
    auto r = server.request(c.method, c.target, c.body);
    // The bound applies to the request as a whole. A handler that runs several statements and
    // waits the full time for each would exceed it.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.header("Retry-After"), "2");
    EXPECT_NE(r.body.find("\"code\":\"DB_LOCKED\""), std::string::npos) << r.body;
  }
  // The lock has to go before the direct read below, which would otherwise meet it too.
  ASSERT_TRUE((*lease)->execScript("ROLLBACK"));
  // A lone "a" shows that nothing was written: not the rolled-back row, not the refused insert of
  // "server", and not the refused update to "b".
  EXPECT_EQ(sqliteQuery(file, "SELECT group_concat(x) FROM t;"), "a\n");
}
