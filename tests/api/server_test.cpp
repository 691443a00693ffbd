// The server spine through the real binary: health, version, CORS, the
// static client with its cache policy, start-up and command-line failures.
#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"

using namespace apitest;

namespace {

// Runs the server binary and checks its answers, its log and its exit codes from outside. The HTTP
// tests start a server with default options, send requests and compare status, headers and body.
// The static client test fetches the index page first: later answers that fall back to that page
// are compared with its body, and its text names the script to fetch. The command-line test starts
// processes expected to quit, so it turns the health wait off and takes the exit code before it
// reads the log.
const char* kImmutable = "public, max-age=31536000, immutable";
const char* kNoCache = "no-cache, no-store, must-revalidate";

}  // namespace

TEST(Spine, HealthVersionAndPreflight) {
  Server server;
  auto health = server.get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health.header("Content-Type"), "application/json");

  auto version = server.get("/api/version");
  EXPECT_EQ(version.status, 200);
  // regex_match must cover the whole body, so the closing newline counts; the hash is seven hex
  // digits or the word unknown.
  EXPECT_TRUE(std::regex_match(version.body, std::regex(R"re(\{"buildHash":"([0-9a-f]{7}|unknown)"\}\n)re")))
      << version.body;

  // An API route, an unknown path and the health route must answer alike: a preflight does not
  // depend on the path being served.
  for (const char* path : {"/api/databases/open", "/whatever", "/health"}) {
    auto pre = server.request("OPTIONS", path);
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  }
  std::string log = server.log();
  EXPECT_NE(log.find("] OPTIONS /whatever 204 "), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"re(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] GET /health 200 \S+)re")))
      << log;
}

TEST(Spine, StaticClientAndCachePolicy) {
  Server server;
  auto index = server.get("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.header("Cache-Control"), kNoCache);
  EXPECT_NE(index.body.find("data-name=\"app-root\""), std::string::npos);

  std::smatch asset;
  // The script's name is read from the page itself, so the test holds for whatever name the
  // client's build gave it.
  ASSERT_TRUE(std::regex_search(index.body, asset, std::regex(R"(/assets/[^"]+\.js)"))) << index.body;
  auto script = server.get(asset.str());
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.header("Cache-Control"), kImmutable);

  // The cache policy follows the /assets/ path, not the body: this answer is the index page, yet
  // it carries the asset policy.
  auto missing = server.get("/assets/index-Zz9missing.js");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, index.body);
  EXPECT_EQ(missing.header("Cache-Control"), kImmutable);

  auto route = server.get("/browser");
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.body, index.body);
  EXPECT_EQ(route.header("Cache-Control"), kNoCache);

  // A method the API does not serve on this path falls through to the static client, hence 200 and
  // the index page.
  auto otherMethod = server.request("DELETE", "/api/databases/open");
  EXPECT_EQ(otherMethod.status, 200);
  EXPECT_EQ(otherMethod.body, index.body);

  auto redirect = server.get("/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "/");

  auto unclean = server.get("/a/../browser");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.header("Location"), "/browser");

  // Characters browsers leave unescaped are accepted in the target.
  EXPECT_EQ(server.get("/x{y}|z^`[1]").status, 200);

  auto head = server.request("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(Spine, RefusesHugeBodiesWith413) {
  Server server;
  // Only the header claims 1,000,000,000 bytes and the body is empty, so the refusal has to come
  // from the declared length.
  auto res = server.request("POST", "/api/databases/open", "", {{"Content-Length", "1000000000"}});
  EXPECT_EQ(res.status, 413);
}

TEST(Spine, CommandLineAndListenFailures) {
  {
    Server help({.args = {"-h"}, .waitForHealth = false});
    EXPECT_EQ(help.waitExit(), 0);
    EXPECT_NE(help.log().find("-oidc-client-secret string"), std::string::npos);
  }
  {
    Server bad({.args = {"-bogus"}, .waitForHealth = false});
    EXPECT_EQ(bad.waitExit(), 2);
    EXPECT_NE(bad.log().find("flag provided but not defined: -bogus"), std::string::npos);
  }
  {
    Server bad({.args = {"-port"}, .waitForHealth = false});
    EXPECT_EQ(bad.waitExit(), 2);
  }
  Server first;
  // The first server holds the port while the second tries to listen on it, so the second must
  // exit with 1.
  Server second({.args = {"-port", std::to_string(first.port())}, .waitForHealth = false});
  EXPECT_EQ(second.waitExit(), 1);
  std::string log = second.log();
  EXPECT_NE(log.find("Config: PORT=" + std::to_string(first.port()) + ", OIDCClientID="), std::string::npos) << log;
  EXPECT_NE(log.find("Starting server on :"), std::string::npos);
  EXPECT_NE(log.find("Server failed: listen tcp"), std::string::npos) << log;
}
