/*
 * Turns a system clock reading into a DateTime and writes DateTimes as text. The instant stays in
 * UTC seconds; each writer adds the offset, splits the sum into calendar fields with civilFromUnix
 * and appends the pieces to the caller's string. Only fromSystemClock consults the local time
 * zone.
 */
#include "util/datetime.hpp"

#include <ctime>

namespace tessaly {
namespace {

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's algorithm).
Civil civilFromUnix(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and
  // remainder -1, which becomes day -1 and 86399, or 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counts days from 0000-03-01 instead, so that a leap day falls at the end of a year. Day 0
  // becomes 719468: era 4, year of era 369, day of year 306.
  days += 719468;
  // An era is 400 years, or 146097 days; the adjustment makes the division round down for negative
  // days.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February of the next calendar year.
  // Day of year 306 gives mp 10, hence January 1, and 1969 becomes 1970.
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2),
               static_cast<int>(m),
               static_cast<int>(d),
               static_cast<int>(rem / 3600),
               static_cast<int>(rem / 60 % 60),
               static_cast<int>(rem % 60)};
}

void appendPadded(std::string& out, int64_t value, int width) {
  char buf[24];
  int n = 0;
  bool negative = value < 0;
  // Adding 1 before negating keeps the smallest int64_t from overflowing.
  uint64_t v = negative ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) out += '-';
  // The width counts digits without the sign: -5 at width 4 gives "-0005".
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

void appendDateAndTime(std::string& out, const Civil& c, char separator) {
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += separator;
  appendPadded(out, c.hour, 2);
  out += ':';
  appendPadded(out, c.minute, 2);
  out += ':';
  appendPadded(out, c.second, 2);
}

void appendFraction(std::string& out, int32_t nanos) {
  // Zero must leave here, or the trimming below would end in a bare dot. 5,000,000 becomes ".005".
  if (nanos == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int len = 9;
  while (len > 0 && digits[len - 1] == '0') --len;
  out += '.';
  out.append(digits, static_cast<size_t>(len));
}

void appendOffset(std::string& out, int32_t offset, bool colon) {
  out += offset < 0 ? '-' : '+';
  // The sign is removed before dividing, so that -16200 gives "-04:30" with no sign on the
  // minutes.
  int32_t abs = offset < 0 ? -offset : offset;
  appendPadded(out, abs / 3600, 2);
  if (colon) out += ':';
  appendPadded(out, abs / 60 % 60, 2);
}

void appendRfc3339Impl(std::string& out, const DateTime& t, bool withFraction) {
  appendDateAndTime(out, civilFromUnix(t.unixSeconds + t.offsetSeconds), 'T');
  if (withFraction) appendFraction(out, t.nanos);
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    appendOffset(out, t.offsetSeconds, true);
  }
}

}  // namespace

DateTime DateTime::fromSystemClock(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  DateTime t;
  t.unixSeconds = ns / 1'000'000'000;
  t.nanos = static_cast<int32_t>(ns % 1'000'000'000);
  // Keeps nanos in its range before 1970: one nanosecond before the epoch becomes second -1 with
  // nanos 999,999,999.
  if (t.nanos < 0) {
    t.nanos += 1'000'000'000;
    --t.unixSeconds;
  }
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
  std::tm local{};
  localtime_r(&secs, &local);
  t.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  t.zoneName = local.tm_zone ? local.tm_zone : "";
  return t;
}

void appendRfc3339Nano(std::string& out, const DateTime& t) { appendRfc3339Impl(out, t, true); }

void appendRfc3339(std::string& out, const DateTime& t) { appendRfc3339Impl(out, t, false); }

void appendTimeString(std::string& out, const DateTime& t) {
  appendDateAndTime(out, civilFromUnix(t.unixSeconds + t.offsetSeconds), ' ');
  appendFraction(out, t.nanos);
  out += ' ';
  appendOffset(out, t.offsetSeconds, false);
  out += ' ';
  if (t.zoneName.empty()) {
    appendOffset(out, t.offsetSeconds, false);
  } else {
    out += t.zoneName;
  }
}

}  // namespace tessaly
