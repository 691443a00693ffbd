/*
 * Pins down the exact text of the JSON writer and of the error responses built on it. The writer
 * appends to a string owned by the caller, so each test starts with an empty one and compares the
 * whole result. The response tests read a RecordingWriter instead, and one checks the error codes
 * against the web client's translation files.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <cmath>
#include <limits>

#include "http/error_codes.hpp"
#include "http/json_response.hpp"

using namespace tessaly;
using namespace tessaly::json;
using tessaly::http::RecordingWriter;

namespace {

std::string str(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

std::string num(double d) {
  std::string out;
  appendJsonDouble(out, d);
  return out;
}

}  // namespace

// Angle brackets and ampersands are escaped so that the output can stand inside HTML. Invalid
// UTF-8 gives one replacement character per bad byte: the cut-off sequence E4 B8 yields two, the
// surrogate half ED A0 80 three.
TEST(JsonWriter, EscapesStrings) {
  struct Case {
    // The input is a std::string because one case contains a NUL, which needs an explicit length
    // of 5 to survive.
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"trunc\xE4\xB8", R"("trunc\ufffd\ufffd")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(str(c.in), c.out);
  }
}

// Plain notation runs from 1e-6 up to but not including 1e21; outside it an exponent is used
// without leading zeros, so 1e-7 and not 1e-07. JSON has no infinity, but 9e999 is a valid number
// that overflows to infinity in a parser using doubles. NaN has no such form and becomes null.
TEST(JsonWriter, FormatsFloatsLikeTheShortestRoundTrip) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-7, "1.2345e-7"},
      {-2.5e-10, "-2.5e-10"},
      {123456789.125, "123456789.125"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "9e999"},
      {-std::numeric_limits<double>::infinity(), "-9e999"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(num(c.in), c.out);
  }
}

TEST(JsonWriter, PlacesCommasAndKeepsNullApartFromEmptyLists) {
  std::string out;
  JsonWriter j(out);
  j.beginObject();
  // The smallest 64-bit integer has to be computed, as 9223372036854775808 without its sign does
  // not fit a long long.
  j.key("a").integer(-9223372036854775807LL - 1);
  j.key("b").beginArray().endArray();
  j.key("c").null();
  j.key("d").beginArray().integer(1).string("x").boolean(false).beginObject().endObject().endArray();
  j.key("e").real(2.5);
  j.endObject();
  EXPECT_EQ(out, R"({"a":-9223372036854775808,"b":[],"c":null,"d":[1,"x",false,{}],"e":2.5})");
}

TEST(JsonWriter, IndentsOneMemberOrElementPerLine) {
  std::string out;
  JsonWriter j(out, 2);
  j.beginObject();
  j.key("a").beginArray().integer(1).beginObject().key("k").string("v").endObject().endArray();
  j.key("empty").beginObject().endObject();
  j.key("none").beginArray().endArray();
  // Raw text is copied as it stands and is not indented again, while the writer still places the
  // comma before it.
  j.key("raw").raw(R"({"x":1})");
  j.endObject();
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"raw\": {\"x\":1}\n"
            "}");

  std::string top;
  JsonWriter(top, 2).beginArray().endArray();
  EXPECT_EQ(top, "[]");
}

// The fields are seconds since 1970, nanoseconds and the zone offset in seconds. The offset shifts
// the clock time: second -1 is 23:59:59 UTC, and 5:30 less gives 18:29:59-05:30. For a negative
// offset, hours and minutes must come from its absolute value.
TEST(JsonWriter, WritesTimesInRfc3339WithTrimmedFraction) {
  struct Case {
    DateTime t;
    const char* out;
  } cases[] = {
      {{1704164645, 0, 0, "UTC"}, "\"2024-01-02T03:04:05Z\""},
      {{1704164645, 500000000, 0, "UTC"}, "\"2024-01-02T03:04:05.5Z\""},
      {{1704164645, 123456789, 0, "UTC"}, "\"2024-01-02T03:04:05.123456789Z\""},
      {{1704164645, 1000, 8 * 3600, ""}, "\"2024-01-02T11:04:05.000001+08:00\""},
      {{-1, 0, -(5 * 3600 + 30 * 60), ""}, "\"1969-12-31T18:29:59-05:30\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    JsonWriter(out).time(c.t);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonResponse, ErrorEnvelope) {
  RecordingWriter w;
  response::Error(w, 404, "Database not found & <gone>", "DB_NOT_FOUND");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.header().get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"error\":\"Database not found \\u0026 \\u003cgone\\u003e\",\"code\":\"DB_NOT_FOUND\"}\n");
  RecordingWriter unnamed;
  response::Error(unnamed, 503, "something new", "");
  // Without a given code, one is chosen by status: 503 becomes BUSY.
  EXPECT_EQ(unnamed.body(), "{\"error\":\"something new\",\"code\":\"BUSY\"}\n");
}

// Clients show their own words for every code the server sends: both
// catalogues of the web client know them all.
TEST(JsonResponse, EveryErrorCodeIsInBothCatalogues) {
  for (const char* locale : {"en-US", "zh-CN"}) {
    std::ifstream file(std::string(TESSALY_SOURCE_DIR) + "/client/src/i18n/locales/" + locale + ".ts");
    // A missing catalogue ends the test, whereas a missing code is only noted, so one run lists
    // them all.
    ASSERT_TRUE(file) << locale;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (std::string_view code : http::allErrorCodes()) {
      // This is a text search, not a parse: a code must appear unquoted after four spaces, as in "
      // DB_NOT_FOUND: ", so reformatting a catalogue fails the test too.
      EXPECT_NE(text.find("    " + std::string(code) + ": "), std::string::npos) << locale << " lacks " << code;
    }
  }
}

TEST(JsonResponse, InternalErrorHidesTheCause) {
  RecordingWriter w;
  testing::internal::CaptureStderr();
  // The cause goes to the log alone; the client gets the same fixed body whatever went wrong.
  response::InternalError(w, Error(ErrorKind::Internal, "disk on fire"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":\"Internal Server Error\",\"code\":\"INTERNAL\"}\n");
  EXPECT_NE(log.find("Internal error: disk on fire"), std::string::npos);
}
