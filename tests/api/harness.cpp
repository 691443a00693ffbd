/*
 * Starts the server binary as a child process on throwaway folders under /tmp and speaks HTTP/1.1
 * to it over raw loopback sockets. The Server constructor makes the folders and calls launch(),
 * which picks a port, builds an environment from scratch, forks and executes; requests then go
 * through httpRequest(), which parses the answer into a Response. restart(), signal(), waitExit()
 * and the destructor share pid_, where a positive value means a child not yet reaped. The database
 * helpers run the sqlite3 shell on the files directly, so a test can prepare and check data
 * without asking the server.
 */
#include "harness.hpp"

#include <regex>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifndef TESSALY_BIN
#error "TESSALY_BIN must name the server binary"
#endif

namespace apitest {
namespace fs = std::filesystem;

namespace {

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, so a plain char above 127 must pass through
    // unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The body of a chunked answer; `complete` tells whether its final chunk came.
std::string decodeChunked(const std::string& raw, bool& complete) {
  std::string out;
  size_t pos = 0;
  complete = false;
  // Walks records of hex size, CRLF, data, CRLF. For "5\r\nhello\r\n0\r\n\r\n" eol is 1, the data
  // starts at 3 and pos moves to 1 + 2 + 5 + 2 = 10, where the size 0 ends the body.
  while (pos < raw.size()) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) {
      complete = true;
      break;
    }
    // A chunk cut short by a closed connection is dropped whole and `complete` stays false.
    if (eol + 2 + size + 2 > raw.size()) break;
    out += raw.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

// Gives "" for a file that cannot be opened, so log() also works before the child has created its
// log.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

// Keeps repeated headers in the order they came, where header() stops at the first.
std::vector<std::string> Response::headerValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

// Throws when nothing listens or no full response head arrives; an error status is returned like
// any other. "Connection: close" makes the server end the stream after its answer, which is what
// ends the reading loop.
Response httpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  int fd = connectLoopback(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  bool hasHost = false;
  // A Host given by the caller replaces the default one, since a request must not carry two.
  for (const auto& header : headers) hasHost = hasHost || iequals(header.first, "Host");
  std::string req =
      method + " " + target + " HTTP/1.1\r\n" + (hasHost ? "" : "Host: 127.0.0.1\r\n") + "Connection: close\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    hasLength = hasLength || iequals(k, "Content-Length");
  }
  // A POST, PUT or DELETE without a body still announces length 0. A Content-Length from the
  // caller goes out as given, even if it differs from the body's size.
  if (!hasLength && (!body.empty() || method == "POST" || method == "PUT" || method == "DELETE")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  for (size_t sent = 0; sent < req.size();) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; SIGPIPE would end the whole test program.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  Response res;
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) throw std::runtime_error("no response head: " + raw);
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the status is the three characters from offset 9.
  res.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    res.headers.emplace_back(line.substr(0, colon), value);
  }
  res.body = raw.substr(headEnd + 4);
  // Chunked coding takes precedence over a Content-Length. With neither header `complete` keeps
  // its default of true, as the close alone marks the end.
  if (iequals(res.header("Transfer-Encoding"), "chunked")) {
    res.body = decodeChunked(res.body, res.complete);
  } else if (std::string length = res.header("Content-Length"); !length.empty()) {
    res.complete = res.body.size() == std::stoul(length);
  }
  return res;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Without the checks a failure would hand out port 0 and surface later as a
  // server that never answers.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Takes errno before close() can overwrite it.
    std::system_error error(errno, std::generic_category(), "free port");
    if (fd >= 0) ::close(fd);
    throw error;
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

Server::Server(ServerOptions options) : options_(std::move(options)) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/tessaly-api-XXXXXX";
  root_ = ::mkdtemp(tmpl);
  dataDir_ = root_ + "/data";
  workDir_ = root_ + "/work";
  logPath_ = root_ + "/server.log";
  fs::create_directories(dataDir_);
  fs::create_directories(workDir_);
  launch();
}

// The killed child is reaped before the next launch, so the old process and its file locks are
// gone when the new one opens the same folders.
void Server::restart() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  launch();
}

void Server::launch() {
  const ServerOptions& options = options_;
  port_ = freePort();

  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"PORT", std::to_string(port_)},
      {"DATA_DIR", dataDir_},
      {"TESSALY_PLATFORM_ROOT", root_ + "/no-platform"},
      {"ASAN_OPTIONS", "detect_leaks=0"},
  };
  if (options.authDisabled) env["AUTH_DISABLED"] = "true";
  // The caller's entries come last and so replace the defaults of the same name.
  for (const auto& [k, v] : options.env) env[k] = v;

  // argv and envp point into these strings, so both vectors must stay unchanged until execve.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<std::string> argStrings{TESSALY_BIN};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());

  if (options.maxProcesses > 0) {
    // The unprivileged user must reach its folders.
    for (const auto& dir : {root_, dataDir_, workDir_}) fs::permissions(dir, fs::perms::all);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Opened before the user changes below, while the child still has the rights of the test
    // program. O_APPEND keeps the output from before a restart.
    int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    if (options.maxOpenFiles > 0) {
      rlimit files{static_cast<rlim_t>(options.maxOpenFiles), static_cast<rlim_t>(options.maxOpenFiles)};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
    }
    if (options.maxProcesses > 0) {
      // Limits on threads bind only a user without privileges.
      rlimit procs{static_cast<rlim_t>(options.maxProcesses), static_cast<rlim_t>(options.maxProcesses)};
      // The order matters: changing groups needs privileges that setuid gives up. Without them the
      // child ends here with 126.
      if (::setrlimit(RLIMIT_NPROC, &procs) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
          ::setuid(65534) != 0) {
        _exit(126);
      }
    }
    if (::chdir(workDir_.c_str()) != 0) _exit(127);
    std::vector<char*> argv, envp;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached when execve fails. _exit skips the exit handlers and buffers copied from the test
    // program, which must not run or be flushed twice.
    _exit(127);
  }
  // The wait below ends at the first accepted TCP connection; no request is sent.
  if (!options.waitForHealth) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connectLoopback(port_);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    int status = 0;
    // Notices a child that died at start instead of waiting out the 20 seconds. It is reaped here,
    // so pid_ is cleared before the number can be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("server exited at start: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("server did not start: " + log());
}

Server::~Server() {
  // A sanitizer report from the server fails the test that ran it.
  std::string text = log();
  for (const char* report : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:"}) {
    // ADD_FAILURE records the failure without leaving the destructor, so the cleanup below still
    // runs.
    if (text.find(report) != std::string::npos) ADD_FAILURE() << "the server reported: " << report << "\n" << text;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // With an error code remove_all reports trouble there and does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string Server::log() const { return readFile(logPath_); }

void Server::signal(int sig) {
  // The guard matters: kill with -1 would signal every process the user may reach.
  if (pid_ > 0) ::kill(pid_, sig);
}

// An end by signal is reported the shell's way, 128 plus its number: SIGKILL (9) gives 137. After
// a time-out pid_ stays set, so the destructor still kills the process.
int Server::waitExit(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The SQL goes through a script file, so its quotes need no shell escaping. The path stands in
// single quotes and must not contain one itself.
void makeDatabase(const std::string& path, const std::string& sql) {
  fs::create_directories(fs::path(path).parent_path());
  std::string script = fs::path(path).string() + ".sql";
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before the shell reads it.
  std::ofstream(script) << sql;
  std::string cmd = "sqlite3 '" + path + "' < '" + script + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sqlite3 failed: " + sql);
  fs::remove(script);
}

// "sid=abc; Path=/" gives "sid=abc"; without a semicolon the whole value is returned, without the
// header "".
std::string cookieOf(const Response& res) {
  std::string setCookie = res.header("Set-Cookie");
  return setCookie.substr(0, setCookie.find(';'));
}

// Accepts exactly 32 lowercase hex digits; an ID of another shape counts as none.
std::string dbIdOf(const Response& open) {
  std::smatch m;
  return std::regex_search(open.body, m, std::regex("\"dbID\":\"([0-9a-f]{32})\"")) ? m[1].str() : "";
}

// Returns standard output as the shell prints it, line ends included: a count of 2 comes back as
// "2\n".
std::string sqliteQuery(const std::string& path, const std::string& sql) {
  std::string script = path + ".query.sql";
  std::ofstream(script) << sql;
  std::string cmd = "sqlite3 '" + path + "' < '" + script + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  fs::remove(script);
  return out;
}

}  // namespace apitest
