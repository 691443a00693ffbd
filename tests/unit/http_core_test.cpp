/*
 * Runs the HTTP layer without a socket: requests are filled in by hand, passed through the router,
 * the middleware chain or the static client, and the answer is read back from a RecordingWriter.
 * Expected values are exact, covering status, headers, bodies and log text, so a change in wording
 * shows up here as well as a change in routing.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/middleware.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/static_client.hpp"

using namespace tessaly::http;

namespace {

// Runs `path` through a router with a few API routes; returns "<status> <what answered>".
std::string route(const std::string& method, const std::string& target) {
  Router router;
  // The returned handler copies the name, because it runs after the call to named has ended. Its
  // text shows which route answered and which parameters were bound, such as "rows dbID=abc
  // tableName=a/b".
  auto named = [](const std::string& name) {
    return [name](Request& r, ResponseWriter& w) {
      std::string text = name;
      for (const auto& [k, v] : r.pathParams) text += " " + k + "=" + v;
      w.write(text);
    };
  };
  router.handle("GET", "/health", named("health"));
  router.handle("GET", "/api/databases/{dbID}/tables/{tableName}/rows", named("rows"));
  router.handle("POST", "/api/databases/open", named("open"));
  router.fallback(named("static"));
  Request r;
  r.method = method;
  // The path is left percent-encoded, so decoding is the router's work. For "/a/../b?x=1" the path
  // is "/a/../b" and the raw query "x=1"; without a question mark, substr with npos keeps the
  // whole target.
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  RecordingWriter w;
  router.serve(r, w);
  // A redirect is judged by its target, so the handler name in the other results never hides a
  // wrong Location.
  if (w.status() == 301) return "301 " + std::string(w.header().get("Location"));
  return std::to_string(w.status()) + " " + w.body();
}

}  // namespace

// A GET route also answers HEAD, while a known path with another method goes to the fallback and
// not to an error status. Segments are split before decoding, so a%2Fb stays one parameter with
// the value a/b. Doubled slashes and dot segments, even when written %2e%2e, redirect to the
// cleaned path with the query kept, but a trailing slash is left alone and just fails to match.
TEST(Router, MatchesMethodPathAndParameters) {
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  } cases[] = {
      {"GET", "/health", "200 health"},
      {"HEAD", "/health", "200 health"},
      {"POST", "/health", "200 static"},
      {"GET", "/api/databases/open", "200 static"},  // known path, other method
      {"DELETE", "/api/databases/open", "200 static"},
      {"POST", "/api/databases/open", "200 open"},
      {"GET", "/api/databases/abc/tables/a%2Fb/rows", "200 rows dbID=abc tableName=a/b"},
      {"GET", "/api/databases/abc/tables/%E4%B8%AD%20x/rows", "200 rows dbID=abc tableName=\xE4\xB8\xAD x"},
      {"GET", "/api/databases//tables/t/rows", "301 /api/databases/tables/t/rows"},
      {"GET", "/api/databases/abc/tables/t/rows/", "200 static"},
      {"GET", "/a/./b", "301 /a/b"},
      {"GET", "/a/../b?x=1", "301 /b?x=1"},
      {"GET", "/a/%2e%2e/b", "301 /b"},
      {"GET", "//x", "301 /x"},
      {"GET", "/browser/", "200 static"},
      {"GET", "/..", "301 /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(route(c.method, c.target), c.want);
  }
}

TEST(Request, DecodesQueryAndCookies) {
  Request r;
  // A plus sign becomes a space, the first of two equal keys wins, and a name without "=" counts
  // as present. The malformed %zz drops its own pair only: sortBy, which comes later, is still
  // read.
  r.rawQuery = "path=a+b%2Fc&x=1&x=2&bad=%zz&empty&sortBy=%E4%B8%AD";
  EXPECT_EQ(r.query("path"), "a b/c");
  EXPECT_EQ(r.query("x"), "1");
  EXPECT_FALSE(r.hasQuery("bad"));
  EXPECT_TRUE(r.hasQuery("empty"));
  EXPECT_EQ(r.query("sortBy"), "\xE4\xB8\xAD");
  // The first match wins both within one header line and across several lines.
  r.headers.add("Cookie", "a=1; tessaly_session=first; tessaly_session=second");
  r.headers.add("cookie", "tessaly_session=third");
  EXPECT_EQ(r.cookie("tessaly_session"), "first");
  EXPECT_FALSE(r.cookie("missing").has_value());
}

// The largest fitting unit is chosen and trailing zeros of the fraction are cut: 24457 ns gives
// 24.457µs and 90.5 s gives 1m30.5s. From an hour up, zero minutes and seconds are still written,
// as in 1h0m0s.
TEST(Middleware, FormatsElapsedTimeByUnit) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1'000, "1µs"},
      {1'500, "1.5µs"},
      {24'457, "24.457µs"},
      {1'000'000, "1ms"},
      {12'345'678, "12.345678ms"},
      {1'000'000'000, "1s"},
      {1'500'000'001, "1.500000001s"},
      {90'500'000'000, "1m30.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'725'000'000'000, "1h2m5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatElapsed(c.ns), c.want) << c.ns;
}

TEST(Middleware, ChainRecoversLogsAndAddsCors) {
  Handler throwing = [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); };
  // The nesting order matters. CORS sets its headers before the handler throws, Recoverer turns
  // the exception into a 500, and Logger, being outermost, sees that final status.
  Handler chain = Logger(Recoverer(CORS(throwing)));
  Request r;
  r.method = "GET";
  r.path = "/api/x";
  r.rawQuery = "secret=1";
  RecordingWriter w;
  testing::internal::CaptureStderr();
  chain(r, w);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"Internal Server Error\",\"code\":\"INTERNAL\"}\n");
  EXPECT_EQ(w.header().get("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(log.find("Panic recovered: boom"), std::string::npos);
  EXPECT_NE(log.find("] GET /api/x 500 "), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);

  Request options;
  options.method = "OPTIONS";
  options.path = "/anything";
  RecordingWriter w2;
  testing::internal::CaptureStderr();
  // The handler still throws, so a 204 proves that CORS answers OPTIONS itself and never calls on.
  Logger(Recoverer(CORS(throwing)))(options, w2);
  // Ends the capture and discards the text; a capture left open would break the next one.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(w2.status(), 204);
  EXPECT_EQ(w2.body(), "");
  EXPECT_EQ(w2.header().get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(w2.header().get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

TEST(StaticClient, ServesFilesWithFallbackRedirectsAndCachePolicy) {
  std::vector<EmbeddedFile> files = {
      {"dist/index.html", "<html>index</html>"},
      {"dist/favicon.png", "PNG"},
      {"dist/assets/index-CqatZDv-.js", "js"},
      {"dist/assets/index-habcdefgh.css", "css"},
  };
  auto client = StaticClient::create(files);
  ASSERT_TRUE(client.has_value());
  struct Case {
    const char* path;
    int status;
    const char* bodyOrLocation;
    const char* type;
    bool immutable;
  } cases[] = {
      {"/", 200, "<html>index</html>", "text/html; charset=utf-8", false},
      {"/index.html", 301, "/", "", false},
      {"/assets/index.html", 301, "/assets/", "", false},
      {"/favicon.png", 200, "PNG", "image/png", false},
      {"/assets/index-CqatZDv-.js", 200, "js", "text/javascript; charset=utf-8", true},
      {"/assets/index-habcdefgh.css", 200, "css", "text/css; charset=utf-8", true},
      {"/assets/missing-habcdefgh.js", 200, "<html>index</html>", "text/html; charset=utf-8", true},
      {"/browser", 200, "<html>index</html>", "text/html; charset=utf-8", false},
      {"/browser/a%2Fb", 200, "<html>index</html>", "text/html; charset=utf-8", false},
      {"/assets", 301, "/assets/", "", false},
      {"/assets/", 200, "<html>index</html>", "text/html; charset=utf-8", false},
      {"/favicon.png/", 301, "/favicon.png", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r;
    r.method = "GET";
    r.path = c.path;
    RecordingWriter w;
    client->serve(r, w);
    EXPECT_EQ(w.status(), c.status);
    // Redirect rows leave the type column blank because only Location is compared for them. The
    // cache policy below is checked for pages and redirects alike.
    if (c.status == 301) {
      EXPECT_EQ(w.header().get("Location"), c.bodyOrLocation);
    } else {
      EXPECT_EQ(w.body(), c.bodyOrLocation);
      EXPECT_EQ(w.header().get("Content-Type"), c.type);
    }
    EXPECT_EQ(w.header().get("Cache-Control"),
              c.immutable ? "public, max-age=31536000, immutable" : "no-cache, no-store, must-revalidate");
  }
  EXPECT_FALSE(StaticClient::create({}).has_value());
}
