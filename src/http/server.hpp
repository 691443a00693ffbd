// The HTTP/1.1 server: one thread per connection, keep-alive.
//
// Request bodies above kMaxBodyBytes are refused with 413 before any handler
// runs; request targets are taken as sent (characters that browsers leave
// unescaped are accepted) and decoded leniently by the router.
//
// Idle or hostile clients cannot pin it: a connection idle between requests
// is closed after ServeOptions::idleTimeout, a request's header must arrive
// within headerTimeout of its first byte and its body may not stall longer
// than bodyStallTimeout. Once the connections reach their cap, the one idle
// longest makes room for a new one; when every connection is busy with a
// request (or no thread can be started), the new one gets 503 at once. A
// request in progress is never cut: a running query, a long export or a
// slow reader of a stream have no time limit here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "http/response_writer.hpp"
#include "util/error.hpp"

namespace tessaly::http {

// Far above any real request of the API (the largest are row edits holding
// long texts); it only keeps a broken or hostile client from filling memory.
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;
constexpr size_t kMaxHeaderBytes = 64 * 1024;

struct ServeOptions {
  size_t maxConnections = 0;  // 0: three quarters of the descriptor limit, less a reserve
  std::chrono::milliseconds idleTimeout{120'000};
  std::chrono::milliseconds headerTimeout{30'000};
  std::chrono::milliseconds bodyStallTimeout{30'000};
};

// Lets another thread (a signal watcher) end listenAndServe.
class ServerControl {
 public:
  // Stops accepting and closes idle connections; requests in progress finish
  // and their connections close afterwards. Safe from any thread, any time.
  void stop();
  bool stopping() const { return stopping_.load(); }
  // After a stop: waits until no request is being handled, at most until
  // `deadline`; false when some still run.
  bool waitForRequests(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend Status listenAndServe(const std::string&, Handler, ServerControl*, ServeOptions);
  std::atomic<bool> stopping_{false};
  std::atomic<int> listener_{-1};
  std::function<void()> closeIdle_;  // set while serving, before listener_
  std::function<size_t()> busy_;     // requests being handled
};

// Raises the process's soft limit on open descriptors to its hard limit;
// returns the limit now in force.
size_t raiseDescriptorLimit();

// Listens on every local address at `port` and serves until serving fails or
// `control` (may be null) stops it. Returns the error that ended it (the
// listener's error when listening fails), or success after a stop.
Status listenAndServe(const std::string& port, Handler handler, ServerControl* control = nullptr,
                      ServeOptions options = {});

}  // namespace tessaly::http
