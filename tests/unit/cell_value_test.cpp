/*
 * Checks which strings parseDateTime accepts, which ones stay text, and which column type names
 * isDateTimeType takes as dates. The helper parsed folds a result into one string, so a plain
 * table of input and expected output covers the date, fraction, offset and zone name together.
 */
#include "service/rows/cell_value.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

using namespace tessaly;

namespace {

// The JSON form of a parsed date-time, or "text" when it stays text.
std::string parsed(std::string_view text) {
  auto t = parseDateTime(text);
  if (!t) return "text";
  std::string out;
  appendRfc3339Nano(out, *t);
  // The brackets keep an empty zone name visible: "+05:30" carries an offset but no name and ends
  // in "[]".
  return out + " [" + t->zoneName + "]";
}

}  // namespace

TEST(CellValue, DateTimeForms) {
  // Fixes the process zone before the first parse, so that the expected "[UTC]" cannot depend on
  // the machine; tzset makes the C library read the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2024-01-02 03:04:05.123456789 +0800 CST", "2024-01-02T03:04:05.123456789+08:00 [CST]"},
      {"2024-01-02 03:04:05 +0000 UTC m=+0.000123", "2024-01-02T03:04:05Z [UTC]"},
      {"2024-01-02 03:04:05.5+05:30", "2024-01-02T03:04:05.5+05:30 []"},
      {"2024-01-02T03:04:05-07:00", "2024-01-02T03:04:05-07:00 []"},
      {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z [UTC]"},
      {"2024-01-02 03:04:05", "2024-01-02T03:04:05Z [UTC]"},
      {"2024-01-02T03:04:05.000000001", "2024-01-02T03:04:05.000000001Z [UTC]"},
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z [UTC]"},
      {"2024-01-02T03:04:05.25Z", "2024-01-02T03:04:05.25Z [UTC]"},
      {"2024-01-02 03:04", "2024-01-02T03:04:00Z [UTC]"},
      {"2024-01-02T03:04Z", "2024-01-02T03:04:00Z [UTC]"},
      {"2024-01-02", "2024-01-02T00:00:00Z [UTC]"},
      {"2024-02-29", "2024-02-29T00:00:00Z [UTC]"},
      {"2024-01-02 3:04:05", "2024-01-02T03:04:05Z [UTC]"},
      {"1969-12-31 23:59:59", "1969-12-31T23:59:59Z [UTC]"},
      {"2023-02-29", "text"},
      {"2024-13-01", "text"},
      {"2024-01-02 24:00:00", "text"},
      {"2024-01-02 03:04:05.1234567890", "text"},
      {"2024-01-02 03:04:05.", "text"},
      {"2024-01-02ZZ", "text"},
      {"24-01-02", "text"},
      {"hello", "text"},
      {"", "text"},
      {"2024-01-02 ", "text"},
      {"2024-01-02 03:04:05 +0800", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.in), c.want) << c.in;
}

TEST(CellValue, DateTimeColumnTypes) {
  for (const char* yes : {"DATE", "date", "DateTime", "TIMESTAMP"}) EXPECT_TRUE(isDateTimeType(yes)) << yes;
  // Letter case is ignored but the whole name must match, so a suffix as in "datetime(3)" is
  // enough to fail.
  for (const char* no : {"", "TEXT", "DATE TIME", "TIMESTAMPTZ", "datetime(3)"}) EXPECT_FALSE(isDateTimeType(no)) << no;
  EXPECT_FALSE(isDateTimeType(nullptr));
}
