// The HTTP/1.1 server: one thread per connection, keep-alive, no time-outs.
//
// Request bodies above kMaxBodyBytes are refused with 413 before any handler
// runs; request targets are taken as sent (characters that browsers leave
// unescaped are accepted) and decoded leniently by the router.
#pragma once

#include <cstddef>
#include <string>

#include "http/response_writer.hpp"
#include "util/error.hpp"

namespace tessaly::http {

// Far above any real request of the API (the largest are row edits holding
// long texts); it only keeps a broken or hostile client from filling memory.
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// Listens on every local address at `port` and serves until serving fails.
// Returns the error that ended it (the listener's error when listening fails).
Status listenAndServe(const std::string& port, Handler handler);

}  // namespace tessaly::http
