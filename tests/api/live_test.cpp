// Change notices: a screen following a file hears of every commit within a
// second, whoever made it, and a burst of commits costs a few notices.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "harness.hpp"

using namespace apitest;
using Clock = std::chrono::steady_clock;

namespace {

// One events stream read off a raw socket.
class Stream {
 public:
  // Sends the request and returns without reading; the response head lands in buffer_ with the
  // first events. Each extra header is a full "Name: value" line without its line end.
  Stream(int port, const std::string& target, const std::vector<std::string>& headers = {}) {
    fd_ = connectLoopback(port);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    ::send(fd_, req.data(), req.size(), 0);
  }
  ~Stream() { ::close(fd_); }

  // Reads until `text` has arrived (after what earlier calls consumed);
  // false when `within` passes first.
  bool waitFor(const std::string& text, std::chrono::milliseconds within) {
    auto deadline = Clock::now() + within;
    for (;;) {
      // Looks in the buffer before polling, because one read may have brought several events.
      // Searching from consumed_ and not from the newest bytes also finds a text split over two
      // reads.
      if (size_t at = buffer_.find(text, consumed_); at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the top, where the deadline decides.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A stream closed by the server ends the wait at once.
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Everything not yet consumed, after reading what is there.
  std::string drain(std::chrono::milliseconds settle) {
    // This text is not expected to arrive, so the call keeps reading for the whole of `settle`
    // unless the stream closes. consumed_ does not move, so a later waitFor can still match what
    // is returned here.
    waitFor("\x01never", settle);
    return buffer_.substr(consumed_);
  }
  const std::string& all() const { return buffer_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  size_t consumed_ = 0;
};

// Commits over a connection of the test program itself, which makes it an outside change for the
// server. The busy timeout waits up to 2 seconds for a lock held by the server. A failed ASSERT
// leaves this function but not the calling test.
void outsideExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 2000);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Every test gets a new server and its own live.db with one row, already opened as id_.
class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    file_ = server_->dataDir() + "/test-user/live.db";
    makeDatabase(file_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a');");
    id_ = open();
  }
  // A test can call this again to open the same file once more, as the first one does for its
  // edit.
  std::string open() {
    auto opened = server_->request("POST", "/api/databases/open", R"({"path":"live.db"})");
    return dbIdOf(opened);
  }
  std::string events(const std::string& id) { return "/api/databases/" + id + "/events"; }

  std::unique_ptr<Server> server_;
  std::string file_, id_;
};

}  // namespace

TEST_F(Live, AnOutsideCommitAndOneThroughAnotherIdArriveWithinASecond) {
  // Both journal modes are tried because a commit reaches the disk differently: in WAL mode it
  // goes to a separate log before the main file. The rounds share one file, so the table created
  // at the end carries the mode in its name: u_delete, then u_wal.
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    outsideExec(file_, std::string("PRAGMA journal_mode=") + mode);
    Stream stream(server_->port(), events(id_));
    ASSERT_TRUE(stream.waitFor("event: hello", std::chrono::seconds(5))) << stream.all();
    EXPECT_NE(stream.all().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(stream.all().find("X-Accel-Buffering: no"), std::string::npos);
    stream.drain(std::chrono::milliseconds(300));

    // The clock starts before the commit, so the second includes the time of the commit itself.
    auto start = Clock::now();
    outsideExec(file_, "INSERT INTO t(v) VALUES ('outside')");
    ASSERT_TRUE(stream.waitFor("event: change", std::chrono::seconds(1))) << stream.all();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    // The event line is already consumed and this is the rest of the same notice, so a short wait
    // is enough.
    EXPECT_TRUE(stream.waitFor("\"outside\":true,\"schema\":false}", std::chrono::milliseconds(100))) << stream.all();

    // A row edit through another database ID of the same file names its table.
    std::string other = open();
    start = Clock::now();
    // The new value is the mode's name, so row 1 really changes in both rounds.
    auto edited = server_->request("PUT", "/api/databases/" + other + "/tables/t/rows",
                                   std::string(R"({"data":{"v":")") + mode + R"("},"filters":{"id":1}})");
    ASSERT_EQ(edited.status, 200) << edited.body;
    ASSERT_TRUE(stream.waitFor("\"tables\":[\"t\"],\"outside\":false", std::chrono::seconds(1))) << stream.all();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

    // A change of structure says so.
    outsideExec(file_, std::string("CREATE TABLE u_") + mode + "(x)");
    EXPECT_TRUE(stream.waitFor("\"schema\":true", std::chrono::seconds(1))) << stream.all();
  }
}

TEST_F(Live, AnotherProgramsChangeIsKeptInTheHistoryOnce) {
  Stream stream(server_->port(), events(id_));
  ASSERT_TRUE(stream.waitFor("event: hello", std::chrono::seconds(5)));
  stream.drain(std::chrono::milliseconds(300));
  // Each commit waits for its own notice before the next, so the server has seen three separate
  // changes, not one merged burst.
  for (int i = 0; i < 3; ++i) {
    outsideExec(file_, "INSERT INTO t(v) VALUES ('outside')");
    ASSERT_TRUE(stream.waitFor("\"outside\":true", std::chrono::seconds(2))) << stream.all();
  }
  auto history = server_->get("/api/databases/" + id_ + "/changes").body;
  size_t first = history.find("\"kind\":\"outside\"");
  ASSERT_NE(first, std::string::npos) << history;
  // Searching on from just past the first entry finds no second one: the three changes share one
  // entry.
  EXPECT_EQ(history.find("\"kind\":\"outside\"", first + 1), std::string::npos) << history;
  EXPECT_NE(history.find("\"undoable\":false"), std::string::npos) << history;
}

TEST_F(Live, ABurstOfCommitsGivesAFewNotices) {
  Stream stream(server_->port(), events(id_));
  ASSERT_TRUE(stream.waitFor("event: hello", std::chrono::seconds(5)));
  auto start = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open(file_.c_str(), &db);
  sqlite3_busy_timeout(db, 2000);
  int commits = 0;
  // Without a surrounding transaction each INSERT is a commit of its own.
  while (Clock::now() - start < std::chrono::seconds(1)) {
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO t(v) VALUES ('x')", nullptr, nullptr, nullptr), SQLITE_OK);
    ++commits;
  }
  sqlite3_close(db);
  // The extra 600 ms let the notice for the last commits arrive. The text starts after the hello,
  // the last thing consumed.
  std::string seen = stream.drain(std::chrono::milliseconds(600));
  size_t notices = 0;
  for (size_t at = seen.find("event: change"); at != std::string::npos; at = seen.find("event: change", at + 1)) {
    ++notices;
  }
  // The upper bound on notices means something only when there were far more commits than that.
  EXPECT_GT(commits, 50);
  EXPECT_GE(notices, 1u);
  EXPECT_LE(notices, 12u) << commits << " commits";
}

TEST_F(Live, AResumedStreamCatchesUpAndBadRequestsAreRefused) {
  std::string id;
  {
    // The inner block closes this stream before the next one opens, so nobody listens in between.
    Stream stream(server_->port(), events(id_));
    ASSERT_TRUE(stream.waitFor("id: ", std::chrono::seconds(5)));
    // Waits for the line end too, or the token could be cut off in the middle.
    ASSERT_TRUE(stream.waitFor("\n", std::chrono::seconds(1)));
    std::string all = stream.all();
    size_t at = all.find("id: ") + 4;
    // For "id: ab:7" this gives "ab:7", and `foreign` becomes "ffff:7": the part before the colon
    // is replaced, the rest kept.
    id = all.substr(at, all.find('\n', at) - at);
  }
  // A change while nobody listens is not seen (the feed sleeps), but a token
  // of another process asks for one refresh.
  std::string foreign = "ffff" + id.substr(id.find(':'));
  Stream back(server_->port(), events(id_), {"Last-Event-ID: " + foreign});
  ASSERT_TRUE(back.waitFor("event: change", std::chrono::seconds(5))) << back.all();
  EXPECT_TRUE(back.waitFor("\"outside\":true", std::chrono::milliseconds(100)));

  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* code;
  } cases[] = {
      {events("nope"), {}, 404, "DB_NOT_FOUND"},
      {events(id_) + "?since=12", {}, 400, "INVALID_REQUEST"},
      {events(id_), {{"Last-Event-ID", "x:y"}}, 400, "INVALID_REQUEST"},
      {events(id_), {{"Sec-Fetch-Site", "cross-site"}}, 403, "CROSS_SITE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // get() reads until the connection ends, so this table suits refused requests; an accepted
    // stream would keep it waiting.
    auto res = server_->get(c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << res.body;
  }
}

// A proxy closes a connection that says nothing for a minute, the server
// its own idle ones sooner: the stream pings inside both and stays open.
TEST(LiveStream, OutlivesIdleTimeouts) {
  ServerOptions options;
  // A one-second idle limit in place of the normal one lets the test show that the stream outlives
  // it.
  options.env["TESSALY_TEST_IDLE_TIMEOUT_MS"] = "1000";
  Server server(options);
  std::string file = server.dataDir() + "/test-user/idle.db";
  makeDatabase(file, "CREATE TABLE t(id INTEGER PRIMARY KEY)");
  std::string id = dbIdOf(server.request("POST", "/api/databases/open", R"({"path":"idle.db"})"));
  Stream stream(server.port(), "/api/databases/" + id + "/events");
  ASSERT_TRUE(stream.waitFor("event: hello", std::chrono::seconds(5))) << stream.all();
  auto start = Clock::now();
  // Waits a second longer than the limit checked next, so a slightly late ping is reported by its
  // time.
  ASSERT_TRUE(stream.waitFor(": ping", std::chrono::seconds(17))) << stream.all();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(16));
  // An open connection is not enough: a commit after the quiet time must still reach the stream.
  outsideExec(file, "INSERT INTO t VALUES (1)");
  EXPECT_TRUE(stream.waitFor("event: change", std::chrono::seconds(1))) << stream.all();
}

// The stream stays open during the stop, so the server has to end it by itself. Status 0 means a
// normal exit; a death by SIGTERM (15) would show as 128 + 15 = 143.
TEST_F(Live, AStopEndsTheStreamsInTime) {
  Stream stream(server_->port(), events(id_));
  ASSERT_TRUE(stream.waitFor("event: hello", std::chrono::seconds(5)));
  auto start = Clock::now();
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->waitExit(10000), 0);
  // waitExit allows 10 seconds, so a slow stop still yields its status and fails on this tighter
  // limit.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}
