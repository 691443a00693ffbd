/*
 * Accepts TCP connections and serves HTTP/1 requests on them, with a detached thread per
 * connection. listenAndServe() opens the listener, enforces the connection cap and starts
 * serveConnection(), which loops over one connection: wait, read header and body through
 * DeadlineStream, build a Request, run the handler, and let ConnectionWriter::finish() say whether
 * another round may follow. The threads share a Connections table, guarded by its mutex, whose
 * idle flags tell which sockets may be shut down for room or at a stop. ServerControl reaches that
 * table through callbacks installed by listenAndServe().
 */
#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "http/request.hpp"
#include "util/lock_wait.hpp"
#include "util/log.hpp"

namespace tessaly::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(buf, n);
}

// Writes answers to one connection. Without flush() the whole answer goes out
// when the handler returns, with a Content-Length; flush() switches to chunked
// transfer (or to a raw body ended by closing, for HTTP/1.0 clients).
class ConnectionWriter : public ResponseWriter {
 public:
  // `version` is Beast's number, major times ten plus minor: 11 for HTTP/1.1, 10 for HTTP/1.0.
  ConnectionWriter(tcp::socket& socket, bool head, unsigned version, bool keepAlive)
      : socket_(socket), head_(head), version_(version), keepAlive_(keepAlive) {}

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool headerWritten() const override { return status_ != 0; }

  bool write(std::string_view data) override {
    writeHeader(200);
    if (failed_) return false;
    if (!bodyAllowed()) return true;
    buffer_.append(data);
    return true;
  }

  bool writeOwned(std::string&& data) override {
    if (!buffer_.empty() || failed_ || !bodyAllowed()) return write(std::string_view(data));
    writeHeader(200);
    buffer_ = std::move(data);
    return true;
  }

  bool flush() override {
    writeHeader(200);
    if (failed_) return false;
    if (!streaming_) {
      streaming_ = true;
      // Must come before sendHead(), which derives the Connection line from keepAlive_ and would
      // otherwise promise an HTTP/1.0 client a connection that stays open.
      if (version_ < 11) keepAlive_ = false;
      sendHead(std::nullopt);
    }
    sendBody();
    return !failed_;
  }

  void abort() override {
    aborted_ = true;
    failed_ = true;  // nothing more goes out
  }

  // Ends the answer; false when the connection can't carry another request.
  bool finish() {
    // An aborted body gets neither its remaining bytes nor the final chunk, and false makes
    // serveConnection() close the connection.
    if (aborted_) return false;
    writeHeader(200);
    if (!streaming_) {
      // The whole body is still in buffer_, so its size is the exact length. For HEAD the bytes
      // are buffered and counted too, and sendBody() then drops them.
      sendHead(buffer_.size());
      sendBody();
    } else {
      sendBody();
      if (chunked() && !failed_) send(net::buffer(std::string_view("0\r\n\r\n")));
    }
    return keepAlive_ && !failed_;
  }

 private:
  bool bodyAllowed() const { return !(status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)); }
  bool chunked() const { return streaming_ && version_ >= 11 && !head_ && bodyAllowed(); }

  // A failed write sticks: failed_ turns later sends into nothing, makes write() and flush()
  // return false, and has finish() give up the connection.
  void send(const net::const_buffer& b) {
    if (failed_) return;
    boost::system::error_code ec;
    net::write(socket_, b, ec);
    if (ec) failed_ = true;
  }

  void sendHead(std::optional<size_t> contentLength) {
    std::string head = "HTTP/1.";
    head += version_ >= 11 ? '1' : '0';
    head += ' ';
    head += std::to_string(status_);
    head += ' ';
    head += std::string(beast::http::obsolete_reason(beast::http::int_to_status(static_cast<unsigned>(status_))));
    head += "\r\n";
    // value_or(1) treats a streamed body of unknown length as non-empty, so it gets the default
    // type, while an answer known to be empty does not.
    if (!headers_.has("Content-Type") && bodyAllowed() && contentLength.value_or(1) > 0 && status_ != 301 &&
        status_ != 302) {
      headers_.set("Content-Type", "text/plain; charset=utf-8");
    }
    headers_.set("Date", httpDate());
    for (const auto& [name, value] : headers_.fields()) {
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    if (bodyAllowed()) {
      if (contentLength) {
        head += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
      } else if (chunked() || (version_ >= 11 && head_)) {
        // A HEAD answer announces the framing its GET would have.
        head += "Transfer-Encoding: chunked\r\n";
      }
    }
    // Only departures from the version's default are spelled out: HTTP/1.1 stays open unless told
    // otherwise, HTTP/1.0 closes unless told otherwise.
    if (!keepAlive_ && version_ >= 11) head += "Connection: close\r\n";
    if (keepAlive_ && version_ < 11) head += "Connection: keep-alive\r\n";
    head += "\r\n";
    send(net::buffer(head));
  }

  void sendBody() {
    // A chunk of size zero would end the body, so a flush() with nothing buffered must send no
    // chunk.
    if (buffer_.empty()) return;
    if (!head_) {
      if (chunked()) {
        // Two of the 24 bytes are held back for the line end; a 64-bit size needs at most 16 hex
        // digits. A buffer of 300 bytes gives "12c" and the line end.
        char size[24];
        auto res = std::to_chars(size, size + sizeof size - 2, buffer_.size(), 16);
        *res.ptr++ = '\r';
        *res.ptr++ = '\n';
        std::array<net::const_buffer, 3> parts{net::buffer(size, static_cast<size_t>(res.ptr - size)),
                                               net::buffer(buffer_), net::buffer("\r\n", 2)};
        boost::system::error_code ec;
        if (!failed_) net::write(socket_, parts, ec);
        if (ec) failed_ = true;
      } else {
        send(net::buffer(buffer_));
      }
    }
    buffer_.clear();
  }

  tcp::socket& socket_;
  bool head_;
  unsigned version_;
  bool keepAlive_;
  Headers headers_;
  int status_ = 0;
  std::string buffer_;
  bool streaming_ = false;
  bool failed_ = false;
  bool aborted_ = false;
};

void writeRaw(tcp::socket& socket, std::string_view text) {
  boost::system::error_code ec;
  net::write(socket, net::buffer(text), ec);
}

// The Content-Length of 54 is written by hand and counts the body with its final newline: when the
// text changes, the number must follow.
void refuseBodyTooLarge(tcp::socket& socket) {
  writeRaw(
      socket,
      "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: 54\r\n\r\n{\"error\":\"Request body too large\",\"code\":\"TOO_LARGE\"}\n");
}

void splitTarget(std::string_view target, Request& request) {
  size_t q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) request.rawQuery = std::string(target.substr(q + 1));
  size_t hash = request.rawQuery.find('#');
  if (hash != std::string::npos) request.rawQuery.resize(hash);
  // An absolute-form target ("http://host/path") is reduced to its path.
  if (request.path.starts_with("http://") || request.path.starts_with("https://")) {
    size_t slash = request.path.find('/', request.path.find("//") + 2);
    request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
  }
  if (request.path.empty()) request.path = "/";
}

using Clock = std::chrono::steady_clock;

// A socket whose reads give up at a deadline, for Beast's synchronous
// parser: either a fixed point in time (a request's header) or a stall
// limit that each read renews (a request's body).
class DeadlineStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit DeadlineStream(tcp::socket& socket) : socket_(socket) {}
  // Also clears the stall limit, which read_some() would otherwise prefer, so the limit set for
  // the previous request's body does not govern the next header.
  void expireAt(Clock::time_point deadline) {
    deadline_ = deadline;
    stall_ = Clock::duration::zero();
  }
  void expireAfterStall(Clock::duration stall) { stall_ = stall; }
  executor_type get_executor() { return socket_.get_executor(); }

  // Waits until a byte can be read; false at the deadline.
  bool waitReadable(Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      // One poll lasts at most a minute, which keeps even the far-off default deadline within
      // poll's int; the loop then measures the time left again. An interrupted poll takes the same
      // path.
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return true;  // let the read report it
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    // With both limits at 30 seconds, a client sending one byte every 10 seconds is cut off 30
    // seconds into its header, yet may send its body at that pace, because the stall limit
    // restarts at each call.
    if (!waitReadable(stall_ != Clock::duration::zero() ? Clock::now() + stall_ : deadline_)) {
      ec = net::error::timed_out;
      return 0;
    }
    return socket_.read_some(buffers, ec);
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::duration stall_ = Clock::duration::zero();
};

// The open connections, for the cap and for stopping: which ones are idle
// (between requests, or still receiving one) and may be closed to make room.
class Connections {
 public:
  // The key is a fresh id, since descriptor numbers are reused. A new entry starts as idle, so it
  // can be evicted until its first request has been read completely.
  uint64_t add(int fd) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    entries_.emplace(id, Entry{fd, true, Clock::now()});
    return id;
  }
  void setIdle(uint64_t id, bool idle) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.idle = idle;
    it->second.since = Clock::now();
  }
  // Before the connection's descriptor is closed, so no other thread can
  // act on a descriptor number that was reused.
  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  // Shuts down the connection idle longest (its thread then ends it); false
  // when every connection is busy with a request.
  bool evictOldestIdle() {
    // The lock is held through shutdown(), so the connection's own thread cannot get past remove()
    // and close the descriptor in between.
    std::lock_guard lock(mu_);
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.idle && (oldest == entries_.end() || it->second.since < oldest->second.since)) oldest = it;
    }
    if (oldest == entries_.end()) return false;
    ::shutdown(oldest->second.fd, SHUT_RDWR);
    oldest->second.idle = false;  // on its way out: not a candidate again
    return true;
  }
  size_t busy() {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e.second.idle; }));
  }
  void shutdownIdle() {
    std::lock_guard lock(mu_);
    for (auto& [id, entry] : entries_) {
      if (entry.idle) ::shutdown(entry.fd, SHUT_RDWR);
    }
  }

 private:
  struct Entry {
    int fd;
    bool idle;
    Clock::time_point since;
  };
  std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, Entry> entries_;
};

void refuseBusy(tcp::socket& socket) {
  static const std::string body = "{\"error\":\"Server busy, try again\",\"code\":\"SERVER_BUSY\"}\n";
  static const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
      "Retry-After: 1\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  writeRaw(socket, answer);
}

void serveConnection(tcp::socket& socket, const Handler& handler, Connections& connections, uint64_t self,
                     const ServeOptions& options, const ServerControl* control) {
  int one = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int fd = socket.native_handle();
  DeadlineStream stream(socket);
  // Lives across requests, because a read may bring in the start of the next one. When such bytes
  // are left over, the wait below is skipped: poll would not report them.
  beast::flat_buffer buffer;
  for (;;) {
    if (control && control->stopping()) break;
    connections.setIdle(self, true);
    // Between requests: wait for the next one's first byte, then give its
    // header a bounded time to arrive.
    if (buffer.size() == 0 && !stream.waitReadable(Clock::now() + options.idleTimeout)) break;
    stream.expireAt(Clock::now() + options.headerTimeout);
    beast::http::request_parser<beast::http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    boost::system::error_code ec;
    beast::http::read_header(stream, buffer, parser, ec);
    // A declared Content-Length above the limit is noticed right after the header, but a chunked
    // body only while it is read, which is why this check comes twice.
    if (ec == beast::http::error::body_limit) {
      refuseBodyTooLarge(socket);
      break;
    }
    if (ec) {
      // The listed errors mean that the client left, broke off or ran out of time, so no answer is
      // sent; others, such as a malformed header, get 400.
      if (ec != beast::http::error::end_of_stream && ec != net::error::eof && ec != net::error::connection_reset &&
          ec != beast::http::error::partial_message && ec != net::error::timed_out) {
        writeRaw(socket,
                 "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Connection: close\r\n\r\n400 Bad Request");
      }
      break;
    }
    auto& head = parser.get();
    // Such a client may hold its body back until told to go on, so this must go out before the
    // body is read.
    if (beast::iequals(head[beast::http::field::expect], "100-continue")) {
      writeRaw(socket, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    stream.expireAfterStall(options.bodyStallTimeout);
    beast::http::read(stream, buffer, parser, ec);
    if (ec == beast::http::error::body_limit) {
      refuseBodyTooLarge(socket);
      break;
    }
    if (ec) break;
    // Busy only from here: while the request was still arriving, the connection counted as idle
    // and could be shut down. From now on neither evictOldestIdle() nor shutdownIdle() picks it.
    connections.setIdle(self, false);

    auto message = parser.release();
    Request request;
    request.method = std::string(message.method_string());
    splitTarget(message.target(), request);
    for (const auto& field : message) request.headers.add(field.name_string(), field.value());
    request.body = std::move(message.body());
    request.clientGoneProbe = [fd] {
      char c;
      // MSG_PEEK leaves a byte of a following request in place for the next read, and MSG_DONTWAIT
      // keeps the probe from blocking. Zero bytes mean the client has closed; "would block" only
      // means it is silent.
      ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return false;
      if (n == 0) return true;
      return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    };

    request.stoppingProbe = [control] { return control && control->stopping(); };
    // A request read while the server is stopping is still answered, but its answer announces the
    // close. If the stop comes during the handler, the check at the top of the loop ends the
    // connection.
    bool keepAlive = message.keep_alive() && !(control && control->stopping());
    ConnectionWriter writer(socket, request.method == "HEAD", message.version(), keepAlive);
    // However many statements the request runs, it waits for locks held
    // elsewhere at most this long in total.
    LockWaitBudget lockWait;
    handler(request, writer);
    if (!writer.finish()) break;
  }
  connections.remove(self);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Room for the descriptors that are not connections: database files and
// their journals, the settings files, outbound calls.
constexpr size_t kReservedDescriptors = 64;
// Each connection takes a thread, so this bounds the computed cap even where descriptors are
// plentiful; an explicit maxConnections is not held to it.
constexpr size_t kMaxThreads = 16'384;

// A limit of 1024 leaves 960 usable and gives a cap of 720. A limit of 128 or less is halved
// instead of reduced by the reserve: 100 gives 50 and a cap of 37. An unlimited or unreadable
// limit counts as 65,536, whose 49,104 is clamped to 16,384.
size_t connectionCap(const ServeOptions& options) {
  if (options.maxConnections > 0) return options.maxConnections;
  rlimit limit{};
  size_t descriptors =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65'536;
  size_t usable = descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  return std::clamp<size_t>(usable * 3 / 4, 8, kMaxThreads);
}

}  // namespace

// stopping_ is set before listener_ is read, while listenAndServe() stores listener_ before it
// reads stopping_. Whichever runs first, one side sees the other: either the listener is shut down
// here, or listenAndServe() returns before its first accept.
void ServerControl::stop() {
  stopping_ = true;
  int fd = listener_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes the blocked accept
  if (closeIdle_ && fd >= 0) closeIdle_();
}

// Polls, since connections signal nothing when a request ends. When nothing was ever served, busy_
// is empty and the result is true at once.
bool ServerControl::waitForRequests(std::chrono::steady_clock::time_point deadline) const {
  while (busy_ && busy_() > 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Gives 0 when the limit cannot be read, and the unchanged soft limit when raising fails.
// connectionCap() reads the limit as listenAndServe() starts, so a later raise does not enlarge
// the cap.
size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

Status listenAndServe(const std::string& port, Handler handler, ServerControl* control, ServeOptions options) {
  unsigned portNumber = 0;
  auto [ptr, err] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // from_chars stops at the first character it cannot use, so `ptr` must have reached the end:
  // "80a" parses as 80 and is refused here. Port 0 passes and lets the system choose.
  if (port.empty() || err != std::errc() || ptr != port.data() + port.size() || portNumber > 65535) {
    return fail(ErrorKind::InvalidInput, "listen tcp: address " + port + ": invalid port");
  }

  // Connection threads may outlive this function (after a stop): they share
  // the context their sockets belong to.
  auto io = std::make_shared<net::io_context>();
  tcp::acceptor acceptor(*io);
  boost::system::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(portNumber));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
  if (ec) {  // no IPv6 on this machine: listen on IPv4 only
    ec.clear();
    if (acceptor.is_open()) acceptor.close(ec);
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(portNumber));
    acceptor.open(endpoint.protocol(), ec);
  }
  // Must precede bind(), which is when it counts: it lets a restarted server take the port while
  // old connections linger in TIME_WAIT.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ErrorKind::Internal, "listen tcp :" + port + ": bind: " + ec.message());

  // Shared with the connection threads, which may outlive this function.
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto connections = std::make_shared<Connections>();
  const size_t cap = connectionCap(options);
  if (control) {
    control->closeIdle_ = [connections] { connections->shutdownIdle(); };
    control->busy_ = [connections] { return connections->busy(); };
    control->listener_ = acceptor.native_handle();
    if (control->stopping()) return {};
  }
  bool threadFailureLogged = false;
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(*io);
    acceptor.accept(*socket, ec);
    // Checked before `ec`, because the shutdown in stop() makes accept fail, and that must be
    // returned as success rather than as an error.
    if (control && control->stopping()) return {};
    if (ec) {
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::connection_aborted || ec == net::error::interrupted) {
        // The evicted connection's thread frees its descriptor a little later; the pause keeps
        // this loop from spinning until then.
        if (ec == net::error::no_descriptors) connections->evictOldestIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return fail(ErrorKind::Internal, "accept tcp :" + port + ": " + ec.message());
    }
    // The new connection is taken in as soon as an idle one has been shut down, without waiting
    // for its thread to end, so the table can briefly hold more entries than the cap.
    if (connections->size() >= cap && !connections->evictOldestIdle()) {
      refuseBusy(*socket);
      continue;  // the socket closes with the last reference
    }
    uint64_t id = connections->add(socket->native_handle());
    try {
      // `control` is captured as a plain pointer, unlike the shared objects, so its owner must
      // keep it alive until the connection threads are done with it.
      std::thread([socket, io, shared, connections, id, options, control]() mutable {
        serveConnection(*socket, *shared, *connections, id, options, control);
        socket.reset();  // before the context it belongs to
      }).detach();
    } catch (const std::system_error& e) {
      // No thread for this one (a pids limit, a capped address space): refuse
      // it alone, and free an idle connection's thread for the next.
      connections->remove(id);
      refuseBusy(*socket);
      connections->evictOldestIdle();
      if (!threadFailureLogged) {
        threadFailureLogged = true;
        logf("Cannot start a connection thread (%s): refusing new connections until one ends", e.what());
      }
    }
  }
}

}  // namespace tessaly::http
