// A point in time with the zone it was read in, and the text forms the
// system writes it in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tessaly {

struct DateTime {
  int64_t unixSeconds = 0;    // seconds since 1970-01-01 UTC
  int32_t nanos = 0;          // 0..999,999,999
  int32_t offsetSeconds = 0;  // east of UTC
  std::string zoneName;       // "UTC", a local zone's abbreviation, or "" for a bare offset

  static DateTime fromSystemClock(std::chrono::system_clock::time_point tp);  // in the server's local zone
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped; "Z" for a zero offset.
void appendRfc3339Nano(std::string& out, const DateTime& t);
// RFC 3339 with whole seconds.
void appendRfc3339(std::string& out, const DateTime& t);
// "2024-01-02 03:04:05.5 +0000 UTC"; the offset stands for a missing zone name.
void appendTimeString(std::string& out, const DateTime& t);

}  // namespace tessaly
