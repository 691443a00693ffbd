// The outer layers of the request chain, outermost first:
// Logger, Recoverer, CORS (then request authentication, then the router).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"

namespace tessaly::http {

// Logs "[%s] %s %s %d %s": completion time (RFC 3339, local zone), method,
// path without the query, status and elapsed time, for every request.
Handler Logger(Handler next);
// Turns an exception escaping the next layer into 500 {"error":"Internal Server Error"}
// and the log line "Panic recovered: %v"; the process goes on.
Handler Recoverer(Handler next);
// Adds the three CORS headers to every answer and answers OPTIONS with 204.
Handler CORS(Handler next);
// Adds to every answer the browser policies of the app's page: what it may
// load and run (kContentSecurityPolicy), who may frame it, no type sniffing,
// no referrer to other sites, its own browsing context group. A handler that
// sets a stricter Content-Security-Policy of its own keeps it.
Handler SecurityHeaders(Handler next);

// The page's policy: scripts, styles and fetches only from this origin;
// pictures also from data: and blob: URLs (previews made in the page);
// styles also inline, because the editor and the grid style elements
// from script; no plugins, no <base>, framed only by itself.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'self'; "
    "form-action 'self'";

// A duration as "1.5µs", "12.3ms", "1m30.5s": the unit by size, trailing zeros dropped.
std::string formatElapsed(int64_t nanoseconds);

// Records the status a handler sets; everything else passes through.
class StatusWriter : public ResponseWriter {
 public:
  explicit StatusWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool flush() override { return inner_.flush(); }
  bool headerWritten() const override { return inner_.headerWritten(); }
  void abort() override { inner_.abort(); }
  int status() const { return status_; }

 private:
  ResponseWriter& inner_;
  int status_ = 200;
  bool statusSet_ = false;
};

}  // namespace tessaly::http
