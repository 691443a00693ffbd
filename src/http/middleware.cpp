/*
 * Wraps a handler in layers that log, catch exceptions and add response headers, each returning a
 * new handler that owns the next one. The header layers set their fields before calling inward,
 * because they must be in place when the inner handler sends its status. Logger passes a recording
 * writer inward and reads the status back after the call returns.
 */
#include "http/middleware.hpp"

#include <chrono>
#include <ctime>
#include <exception>

#include "http/json_response.hpp"
#include "http/request.hpp"
#include "util/datetime.hpp"
#include "util/log.hpp"

namespace tessaly::http {
namespace {

// "12.345" from 12345 with `decimals` fraction digits, trailing zeros dropped.
std::string fixedTrimmed(int64_t value, int decimals) {
  int64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  int64_t frac = value % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores the leading zeros lost in the remainder: 1050 with three decimals leaves 50, padded
    // to "050" and trimmed to "05", giving "1.05". The value must not be negative.
    digits.insert(0, static_cast<size_t>(decimals) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

std::string formatElapsed(int64_t ns) {
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding one before negating keeps the smallest int64_t from overflowing; the last one is added
  // back in unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1'000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + fixedTrimmed(static_cast<int64_t>(u), 3) + "µs";
  if (u < 1'000'000'000) return sign + fixedTrimmed(static_cast<int64_t>(u), 6) + "ms";
  uint64_t hours = u / 3'600'000'000'000ULL;
  u -= hours * 3'600'000'000'000ULL;
  uint64_t minutes = u / 60'000'000'000ULL;
  u -= minutes * 60'000'000'000ULL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes appear even as zero once there are hours, so exactly one hour reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += fixedTrimmed(static_cast<int64_t>(u), 9) + "s";
  return out;
}

void StatusWriter::writeHeader(int status) {
  // Only the first status counts, since a later one cannot change what was sent; the call is still
  // passed on.
  if (!statusSet_ && !inner_.headerWritten()) {
    status_ = status;
    statusSet_ = true;
  }
  inner_.writeHeader(status);
}

bool StatusWriter::write(std::string_view data) {
  // A body written without a status implies 200, and going through writeHeader here records it.
  if (!inner_.headerWritten()) writeHeader(200);
  return inner_.write(data);
}

Handler Logger(Handler next) {
  return [next = std::move(next)](Request& request, ResponseWriter& writer) {
    auto start = std::chrono::steady_clock::now();
    StatusWriter recorder(writer);
    // An exception from here would skip the log line, so Recoverer has to sit inside this layer.
    next(request, recorder);
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    std::string when;
    appendRfc3339(when, DateTime::fromSystemClock(std::chrono::system_clock::now()));
    logf("[%s] %s %s %d %s", when, request.method, request.path, recorder.status(), formatElapsed(elapsed.count()));
  };
}

Handler Recoverer(Handler next) {
  return [next = std::move(next)](Request& request, ResponseWriter& writer) {
    std::string failure;
    try {
      next(request, writer);
      return;
    } catch (const std::exception& e) {
      // Copied, because the exception's text may not outlive the catch block.
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    logf("Panic recovered: %v", failure);
    response::Error(writer, 500, "Internal Server Error", "INTERNAL");
  };
}

Handler CORS(Handler next) {
  return [next = std::move(next)](Request& request, ResponseWriter& writer) {
    writer.header().set("Access-Control-Allow-Origin", "*");
    writer.header().set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    writer.header().set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // Answered before the inner layers run, so a browser's preflight, which carries no cookie, is
    // not asked to authenticate.
    if (request.method == "OPTIONS") {
      writer.writeHeader(204);
      return;
    }
    next(request, writer);
  };
}

Handler SecurityHeaders(Handler next) {
  return [next = std::move(next)](Request& request, ResponseWriter& writer) {
    Headers& headers = writer.header();
    headers.set("Content-Security-Policy", kContentSecurityPolicy);
    headers.set("X-Frame-Options", "SAMEORIGIN");
    headers.set("X-Content-Type-Options", "nosniff");
    headers.set("Referrer-Policy", "same-origin");
    headers.set("Cross-Origin-Opener-Policy", "same-origin");
    next(request, writer);
  };
}

}  // namespace tessaly::http
