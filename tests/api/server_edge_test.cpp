// The server's edge through the real binary: hostile input gets a clear 4xx
// and changes nothing, held connections cannot lock others out, a missing
// thread refuses one connection only, and SIGTERM stops cleanly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "harness.hpp"

using namespace apitest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Asks for /health until it answers 200, for at most `limit`; the time it took.
std::chrono::milliseconds healthWithin(Server& server, std::chrono::milliseconds limit) {
  // The limit is checked only between tries, so a slow request can run past it. If the server
  // never answers 200, the result is at least the limit; callers therefore compare it with a
  // smaller bound, such as 2 seconds for a limit of 5.
  auto start = Clock::now();
  while (Clock::now() - start < limit) {
    bool up = false;
    try {
      up = server.get("/health").status == 200;
    } catch (const std::exception&) {
      up = false;  // refused or cut: try again
    }
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

TEST(ServerEdge, HostileRequestsGetAClearRefusal) {
  ServerOptions options;
  // With authentication on, a request without an identity can get the 401 that the first cases
  // expect; the gateway setting below lets X-HC-User-ID supply that identity.
  options.authDisabled = false;
  options.env["TRUST_GATEWAY_HEADERS"] = "true";
  Server server(options);
  const std::vector<std::pair<std::string, std::string>> alice = {{"X-HC-User-ID", "alice"}};
  makeDatabase(server.dataDir() + "/alice/h.db", "CREATE TABLE t(id INTEGER PRIMARY KEY, qty REAL, name TEXT);");
  makeDatabase(server.dataDir() + "/bob/secret.db", "CREATE TABLE s(x);");
  std::string id = dbIdOf(server.request("POST", "/api/databases/open", "{\"path\":\"h.db\"}", alice));
  ASSERT_FALSE(id.empty());
  const std::string rows = "/api/databases/" + id + "/tables/t/rows";

  // 6,000 characters in parts of one letter each: over the limit for a whole path, but not over
  // the one for a single name. The case with 300 letters does the reverse.
  std::string repeated;
  for (int i = 0; i < 3000; ++i) repeated += "a/";
  // The field contains is looked up in the raw body, so control characters and quotes are written
  // there as JSON escapes them. In the targets %61 is the letter a, so /%61pi/version names the
  // same route as /api/version and must need an identity too. The number 1e400 is valid JSON but
  // exceeds the largest double, about 1.8e308.
  struct Case {
    std::string name, method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string contains;
  } cases[] = {
      {"encoded route without identity", "GET", "/%61pi/version", "", {}, 401, "Not authenticated"},
      {"encoded route, table list", "GET", "/%61pi/databases/" + id + "/tables", "", {}, 401, "Not authenticated"},
      {"gateway ID with a slash",
       "GET",
       "/api/files/list",
       "",
       {{"X-HC-User-ID", "x/../alice"}},
       401,
       "Invalid user ID"},
      {"gateway ID of dots", "GET", "/api/files/list", "", {{"X-HC-User-ID", ".."}}, 401, "Invalid user ID"},
      {"NUL in a listed path", "GET", "/api/files/list?path=..%00", "", alice, 400, "NUL"},
      {"NUL in an opened path", "POST", "/api/databases/open", "{\"path\":\"h.db\\u0000x\"}", alice, 400, "NUL"},
      {"path over PATH_MAX", "POST", "/api/databases/open", "{\"path\":\"" + repeated + "h.db\"}", alice, 400,
       "longer than 4096"},
      {"name over NAME_MAX", "POST", "/api/databases/open", "{\"path\":\"" + std::string(300, 'n') + ".db\"}", alice,
       400, "longer than 255"},
      {"NUL in a table name", "GET", "/api/databases/" + id + "/tables/t%00x/rows", "", alice, 400, "NUL"},
      {"NUL in a sort column", "GET", rows + "?sortBy=na%00me", "", alice, 400, "Unknown sort column: na\\u0000me"},
      {"number beyond a double", "POST", rows, "{\"data\":{\"qty\":1e400}}", alice, 400, "qty: number out of range"},
      {"empty column name", "POST", rows, "{\"data\":{\"\":0}}", alice, 400,
       "Attempted to write read-only columns: \\\"\\\""},
      {"unknown theme", "PUT", "/api/settings", "{\"theme\":\"" + std::string(100000, 'x') + "\"}", alice, 400,
       "Invalid request body"},
      {"unknown language", "PUT", "/api/settings", "{\"locale\":\"fr\"}", alice, 400, "Invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = server.request(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find(c.contains), std::string::npos) << res.body;
  }
  // The refused inserts must have left no row behind.
  EXPECT_EQ(sqliteQuery(server.dataDir() + "/alice/h.db", "SELECT count(*) FROM t;"), "0\n");
  // The 100,000-character theme must not have been stored; the next request shows that the
  // endpoint does accept a valid one.
  EXPECT_EQ(server.request("GET", "/api/settings", "", alice).body.find("theme"), std::string::npos);
  EXPECT_EQ(server.request("PUT", "/api/settings", "{\"theme\":\"dark\"}", alice).status, 200);

  // Refusing a long path costs no more than reading it: 1 MB within 200
  // times the time of 10 KB (it took seconds when path checks were quadratic).
  auto timeOpen = [&](size_t size) {
    std::string path;
    while (path.size() < size) path += "a/";
    // The clock starts once the path is built, so only the request is timed.
    auto start = Clock::now();
    auto res = server.request("POST", "/api/databases/open", "{\"path\":\"" + path + "\"}", alice);
    // Both sizes are over the 4,096 limit, so the short and the long path end in the same refusal.
    EXPECT_EQ(res.status, 400);
    return Clock::now() - start;
  };
  auto small = timeOpen(10'000);
  auto large = timeOpen(1'000'000);
  // The input grows 100 times, so linear work passes with a factor of 2 to spare, while quadratic
  // work would take about 10,000 times as long. The floor of 500 ms absorbs noise: if the small
  // request takes 1 ms, the bound is 500 ms and not 200.
  EXPECT_LT(large, std::max<Clock::duration>(small * 200, std::chrono::milliseconds(500)));
}

TEST(ServerEdge, HeldConnectionsCannotLockOthersOut) {
  ServerOptions options;
  options.maxOpenFiles = 128;
  Server server(options);
  // Twice as many as the server may have descriptors: idle ones, and ones
  // dribbling half a header.
  std::vector<int> held;
  for (int i = 0; i < 256; ++i) {
    int fd = connectLoopback(server.port());
    // A connection that fails is skipped; the check after the loop makes sure that enough were
    // made for the test to mean something.
    if (fd < 0) continue;
    // The 24 bytes end after "Ho", in the middle of a header name. MSG_NOSIGNAL keeps the test
    // process alive if the server has already closed the socket.
    if (i % 2) ::send(fd, "GET /health HTTP/1.1\r\nHo", 24, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  EXPECT_GT(held.size(), 200u);
  // Measured while the test still holds its sockets; closing them first would free the server's
  // descriptors and prove nothing.
  auto took = healthWithin(server, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(2));
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(server.running());
}

TEST(ServerEdge, IdleConnectionsAndSlowHeadersAreClosed) {
  ServerOptions options;
  // Shortens the idle timeout to 300 ms, so that the test can see it expire without a long wait.
  options.env["TESSALY_TEST_IDLE_TIMEOUT_MS"] = "300";
  Server server(options);
  int idle = connectLoopback(server.port());
  int dribbling = connectLoopback(server.port());
  ::send(dribbling, "GET /health HTTP/1.1\r\n", 22, MSG_NOSIGNAL);
  // Both are closed by the server: a read sees the end of the stream.
  for (int fd : {idle, dribbling}) {
    // Bounds the read at 5 seconds, so a server that never closes the connection fails the test
    // instead of hanging it.
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char c;
    auto start = Clock::now();
    // 0 is an orderly close and -1 a reset, and both count as closed. A read that times out gives
    // -1 too; the 3-second bound below tells it apart, since it would take 5.
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    ::close(fd);
  }
}

TEST(ServerEdge, AThreadThatCannotStartRefusesOneConnectionOnly) {
  ServerOptions options;
  // Fewer than the 60 connections made below, so the server runs out of threads while they are
  // held.
  options.maxProcesses = 24;
  Server server(options);
  std::vector<int> held;
  for (int i = 0; i < 60; ++i) {
    int fd = connectLoopback(server.port());
    if (fd >= 0) held.push_back(fd);
  }
  // Gives the server time to take up the waiting connections before it is asked for its health.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Single requests may be refused here; healthWithin tries again until one gets through, with the
  // held sockets still open.
  EXPECT_LT(healthWithin(server, std::chrono::seconds(10)), std::chrono::seconds(5));
  EXPECT_TRUE(server.running()) << server.log();
  // Shows that the limit was really reached; without this line the test would also pass if every
  // thread had started.
  EXPECT_NE(server.log().find("Cannot start a connection thread"), std::string::npos) << server.log();
  for (int fd : held) ::close(fd);
}

TEST(ServerEdge, SigtermLetsARunningSaveFinishThenExitsCleanly) {
  Server server;
  std::string file = server.dataDir() + "/test-user/big.db";
  // Each of the 200,000 rows holds 100 hex digits, about 20 MB in all, so that the save takes long
  // enough to be interrupted.
  makeDatabase(file,
               "CREATE TABLE t(id INTEGER PRIMARY KEY, pad TEXT);"
               "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200000)"
               " INSERT INTO t SELECT i, hex(randomblob(50)) FROM c;");
  std::string id = dbIdOf(server.request("POST", "/api/databases/open", "{\"path\":\"big.db\"}"));
  ASSERT_FALSE(id.empty());
  Response save;
  // The request blocks until its answer comes, so it runs on a thread of its own while this one
  // sends the signal. The variable save may be read only after the join.
  std::thread saving([&] { save = server.request("POST", "/api/databases/" + id + "/save"); });
  // Lets the request reach the server first; a signal sent at once could arrive before the save
  // has begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.signal(SIGTERM);
  saving.join();
  EXPECT_EQ(save.status, 200) << save.body;
  // Exit code 0 within 20 seconds: the process must end by itself and not be killed by the signal.
  EXPECT_EQ(server.waitExit(20000), 0) << server.log();
  EXPECT_NE(server.log().find("Server stopped"), std::string::npos);
  // Read after the server has gone, so it shows what was left on disk: a sound file with all its
  // rows.
  EXPECT_EQ(sqliteQuery(file, "PRAGMA integrity_check; SELECT count(*) FROM t;"), "ok\n200000\n");
}

TEST(ServerEdge, ConsoleAnswersStopAtTheirSizeLimitAndSaySo) {
  Server server;
  makeDatabase(server.dataDir() + "/test-user/c.db", "CREATE TABLE t(x);");
  std::string id = dbIdOf(server.request("POST", "/api/databases/open", "{\"path\":\"c.db\"}"));
  // About 140 MB of JSON if it were sent whole.
  auto res = server.request("POST", "/api/databases/" + id + "/query",
                            "{\"sql\":\"SELECT * FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c"
                            " LIMIT 700) SELECT i, hex(zeroblob(100000)) AS pad FROM c)\"}");
  // Cutting the answer is not an error; only the flag at its end tells of it.
  EXPECT_EQ(res.status, 200);
  EXPECT_LT(res.body.size(), 65u * 1024 * 1024);
  // With the line above, this brackets the cut at about 64 MiB. A row has 200,000 hex digits, so
  // some 335 of the 700 rows fit.
  EXPECT_GT(res.body.size(), 63u * 1024 * 1024);
  // The cut must fall so that the JSON is still closed properly, with the flag as its last member.
  EXPECT_TRUE(res.body.ends_with(",\"is_select\":true,\"truncated\":true}\n"))
      << res.body.substr(res.body.size() - 200);
}
