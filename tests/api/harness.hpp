// Runs the real tessaly binary on 127.0.0.1 with a temporary data folder and
// talks HTTP to it.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace apitest {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = true;  // the body arrived whole (final chunk seen, or the full Content-Length)

  // First value of a header, compared without regard to case; "" when absent.
  std::string header(const std::string& name) const;
  std::vector<std::string> headerValues(const std::string& name) const;
};

// Sends one request on a fresh connection and reads the whole answer
// (chunked bodies are decoded). The Host is 127.0.0.1 unless `headers` name one.
Response httpRequest(int port, const std::string& method, const std::string& target, const std::string& body = "",
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

// A connected TCP socket to 127.0.0.1:`port`, or -1.
int connectLoopback(int port);

// A free TCP port on 127.0.0.1 at the time of the call.
int freePort();

struct ServerOptions {
  std::map<std::string, std::string> env;  // added to a minimal environment
  std::vector<std::string> args;
  bool authDisabled = true;  // AUTH_DISABLED=true unless set otherwise
  bool waitForHealth = true;
  int maxOpenFiles = 0;  // when > 0: the process's hard and soft descriptor limit
  int maxProcesses = 0;  // when > 0: runs as the unprivileged user "nobody", limited to this many threads
};

// Options of a server behind a trusted gateway: the caller is whoever the
// X-HC-User-ID header names.
inline ServerOptions behindGateway() {
  ServerOptions options;
  options.authDisabled = false;
  options.env["TRUST_GATEWAY_HEADERS"] = "true";
  return options;
}

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Response get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return httpRequest(port_, "GET", target, "", headers);
  }
  Response request(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return httpRequest(port_, method, target, body, headers);
  }

  int port() const { return port_; }
  // The data folder (DATA_DIR) and the working directory of the process.
  const std::string& dataDir() const { return dataDir_; }
  const std::string& workDir() const { return workDir_; }
  // Everything the process wrote to standard error so far.
  std::string log() const;
  // Sends a signal to the process.
  void signal(int sig);
  // Kills the process at once (SIGKILL, as a crash would) when it runs and
  // starts it again on the same folders, on a new port.
  void restart();
  // Waits for the process to end by itself; its exit status, or -1 on time-out.
  int waitExit(int timeoutMs = 10000);
  bool running() const { return pid_ > 0; }

 private:
  void launch();

  ServerOptions options_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string root_, dataDir_, workDir_, logPath_;
};

// The name=value part of the answer's Set-Cookie header.
std::string cookieOf(const Response& res);

// The database ID in the answer of POST /api/databases/open; "" when there is none.
std::string dbIdOf(const Response& open);

// Creates a directory tree for a file path and writes an SQLite database by
// running the sqlite3 command-line shell with `sql`.
void makeDatabase(const std::string& path, const std::string& sql);
// Runs sqlite3 on a file and returns its output (for checking what was written).
std::string sqliteQuery(const std::string& path, const std::string& sql);

}  // namespace apitest
