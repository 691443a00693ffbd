// Downloads whose client reads slowly: the export ends its statement at the
// engine's speed, so the file is not held against row edits meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "api/harness.hpp"
#include "temp_dir.hpp"
#include "util/text.hpp"

using namespace apitest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A client with a small receive window that reads the answer's head, then
// nothing until told to read the rest.
class SlowReader {
 public:
  SlowReader(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int window = 4096;  // before connecting, so the window offered stays small
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    while (raw_.find("\r\n\r\n") == std::string::npos && readSome(1024)) {
    }
  }
  ~SlowReader() { ::close(fd_); }

  bool started() const { return raw_.starts_with("HTTP/1.1 200"); }
  // The rest of the answer, its body decoded; `complete` when the final chunk came.
  std::string rest(bool& complete) {
    int window = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    while (readSome(65536)) {
    }
    std::string body;
    size_t pos = raw_.find("\r\n\r\n") + 4;
    complete = false;
    while (pos < raw_.size()) {
      size_t eol = raw_.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t size = std::stoul(raw_.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) {
        complete = true;
        break;
      }
      body += raw_.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    return body;
  }

 private:
  bool readSome(size_t most) {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, std::min(most, sizeof buf), 0);
    if (n > 0) raw_.append(buf, static_cast<size_t>(n));
    return n > 0;
  }
  int fd_ = -1;
  std::string raw_;
};

}  // namespace

TEST(SlowDownload, RowEditsGoOnWhileTheClientReads) {
  testsupport::TempDir tmp;  // the server's temporary folder
  ServerOptions options;
  options.env["TMPDIR"] = tmp.path();
  Server server(options);
  // Rollback journal: a reader's lock blocks a writer's commit. The
  // downloads are megabytes, far more than the sockets hold.
  std::string file = server.dataDir() + "/test-user/slow.db";
  makeDatabase(file,
               "CREATE TABLE t(id INTEGER PRIMARY KEY, pad TEXT);"
               "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 20000)"
               " INSERT INTO t SELECT i, hex(randomblob(200)) FROM c;");
  std::string db = "/api/databases/" + dbIdOf(server.request("POST", "/api/databases/open", R"({"path":"slow.db"})"));
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"table export", db + "/tables/t/export?format=json"},
      {"query export", db + "/export?format=csv&sql=" + tessaly::percentEncode("SELECT * FROM t")},
      {"dump", db + "/dump"},
  };
  int edit = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = server.get(c.target);
    ASSERT_EQ(whole.status, 200);
    ASSERT_TRUE(whole.complete);
    ASSERT_GT(whole.body.size(), 6u << 20);  // more than the sockets hold (4 MiB sent, 8 KiB received)

    SlowReader reader(server.port(), c.target);
    ASSERT_TRUE(reader.started());
    // Edits while the client reads nothing: each within a writer's usual
    // time, far from the 5 s a lock is waited for.
    for (int i = 0; i < 6; ++i) {
      auto start = std::chrono::steady_clock::now();
      ++edit;
      auto res = server.request("PUT", db + "/tables/t/rows",
                                R"({"data":{"pad":"edited"},"filters":{"id":)" + std::to_string(edit) + "}}");
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_LT(took, i == 0 ? 3s : 1s) << "edit " << edit;
      ASSERT_EQ(res.status, 200) << res.body;
      std::this_thread::sleep_for(100ms);
    }
    // The spool is no file anyone can name, and never in the user's folder.
    EXPECT_TRUE(fs::is_empty(tmp.path() + "/tessaly-exports"));
    EXPECT_EQ(std::distance(fs::directory_iterator(server.dataDir() + "/test-user"), fs::directory_iterator()), 1);

    // The slow client gets what the fast one got: the file as the download found it.
    bool complete = false;
    std::string body = reader.rest(complete);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(body == whole.body) << body.size() << " bytes against " << whole.body.size();
  }
  EXPECT_EQ(sqliteQuery(file, "SELECT count(*) FROM t WHERE pad = 'edited';"), std::to_string(edit) + "\n");
}

TEST(SlowDownload, AClientThatLeavesStopsTheExport) {
  testsupport::TempDir tmp;
  ServerOptions options;
  options.env["TMPDIR"] = tmp.path();
  Server server(options);
  makeDatabase(
      server.dataDir() + "/test-user/endless.db",
      "CREATE TABLE big(x INTEGER);"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 2000) INSERT INTO big SELECT x FROM c;");
  std::string path =
      "/api/databases/" + dbIdOf(server.request("POST", "/api/databases/open", R"({"path":"endless.db"})")) + "/export";
  {
    // Eight billion rows, far more than the spool may hold.
    SlowReader reader(server.port(), path + "?sql=" + tessaly::percentEncode("SELECT * FROM big a, big b, big c"));
    ASSERT_TRUE(reader.started());
    std::this_thread::sleep_for(300ms);
  }
  // The request ends at once, its spool with it.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.log().find("GET " + path + " 200") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(server.log().find("GET " + path + " 200"), std::string::npos) << server.log();
  EXPECT_TRUE(fs::is_empty(tmp.path() + "/tessaly-exports"));
}
