// The one JSON encoder of the server: compact output appended to a string.
//
// Strings are escaped for safe embedding in HTML (\u003c \u003e \u0026) and
// JavaScript (\u2028 \u2029); invalid UTF-8 bytes become \ufffd. Floats use
// the shortest text that reads back to the same value, in plain notation from
// 1e-6 up to 1e21 and exponent form outside (1e+21, 1e-7). An infinity is
// written as 9e999 / -9e999 (it reads back as an infinity) and NaN as null.
//
// Commas are placed automatically; keys and values must alternate inside
// objects. Callers write record members in field order and the keys of
// key-value tables in byte order themselves.
//
// A writer made with an indent puts each member and element on a line of its
// own, `indent` spaces deeper per level, and ": " after keys; empty objects
// and arrays stay "{}" and "[]", and no line feed follows the last bracket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/datetime.hpp"

namespace tessaly::json {

void appendJsonString(std::string& out, std::string_view text);
void appendJsonDouble(std::string& out, double value);
void appendJsonInt(std::string& out, int64_t value);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }

  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& integer(int64_t value);
  JsonWriter& real(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& time(const DateTime& value);    // RFC 3339 text with up to nine fraction digits
  JsonWriter& raw(std::string_view encoded);  // an already encoded value

 private:
  JsonWriter& open(char c);
  JsonWriter& close(char c);
  void beforeValue();
  void newLine(int depth);

  std::string& out_;
  int indent_ = 0;
  int depth_ = 0;
};

}  // namespace tessaly::json
