// The outer layers of the request chain, outermost first:
// Logger, Recoverer, CORS (then request authentication, then the router).
#pragma once

#include <cstdint>
#include <string>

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
