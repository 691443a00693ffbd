// The UTF-8 decoder behind the JSON writer, the file listing's sort key and
// the white-space trimming.
#include "util/utf8.hpp"

#include <gtest/gtest.h>

using namespace tessaly;

// Rows sit on both sides of the points where the encoded length changes: 0x7F takes one byte and
// 0x80 two, 0x7FF two and 0x800 three.
TEST(Utf8, DecodesOneCodePointAndItsLength) {
  struct Case {
    // The NUL row needs its explicit size, since a bare "\0" literal would convert to an empty
    // string.
    std::string in;
    char32_t codePoint;
    // Counts the bytes of the first code point only, so "\xC3\xA9x" holds three bytes but expects
    // 2.
    size_t length;
  } valid[] = {
      {std::string("\0", 1), 0, 1},
      {"A rest", U'A', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},  // just below the surrogates
      {"\xEE\x80\x80", 0xE000, 3},  // just above them
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
  };
  for (const auto& c : valid) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    Utf8Char got = decodeUtf8(c.in);
    EXPECT_EQ(got.codePoint, c.codePoint);
    EXPECT_EQ(got.length, c.length);

    std::string encoded;
    appendUtf8(encoded, c.codePoint);
    // Trailing text is cut off before comparing, as only the decoded code point was encoded again.
    EXPECT_EQ(encoded, c.in.substr(0, c.length));
  }
}

TEST(Utf8, RejectsWhatRfc3629Forbids) {
  struct Case {
    std::string in;
    const char* why;
  } invalid[] = {
      {"", "empty"},
      {"\x80", "stray continuation byte"},
      {"\xBF", "stray continuation byte"},
      {"\xC0\xAF", "overlong two-byte form"},
      {"\xC1\xBF", "overlong two-byte form"},
      {"\xE0\x9F\xBF", "overlong three-byte form"},
      {"\xF0\x8F\xBF\xBF", "overlong four-byte form"},
      {"\xED\xA0\x80", "surrogate half"},
      {"\xED\xBF\xBF", "surrogate half"},
      {"\xF4\x90\x80\x80", "past U+10FFFF"},
      {"\xF5\x80\x80\x80", "lead byte past U+10FFFF"},
      {"\xF8\x90\x80\x80", "five-byte lead"},
      {"\xFF", "never a lead byte"},
      {"\xC3", "cut short"},
      {"\xE4\xB8", "cut short"},
      {"\xF0\x9F\x98", "cut short"},
      {"\xC3(", "continuation missing"},
      {"\xE4\xB8(", "continuation missing"},
      {"\xF0\x9F\xC3\xA9", "continuation missing"},
  };
  for (const auto& c : invalid) {
    // The inner parentheses build a std::string first; adding c.why directly to ": " would add two
    // pointers and not compile.
    SCOPED_TRACE(c.why + (": " + testing::PrintToString(c.in)));
    // A partly valid sequence must also give 0, not the count of good bytes before the break.
    EXPECT_EQ(decodeUtf8(c.in).length, 0u);
  }
}
