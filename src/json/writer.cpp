/*
 * Encodes values as JSON text at the end of a caller's string. The append functions write a bare
 * value, while JsonWriter adds separators and line breaks around them. It keeps no stack of open
 * containers: beforeValue reads the last character written to decide whether a comma is due, and
 * depth_ only drives indentation and marks the top level. Opens and closes must therefore be
 * paired by the caller.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include "util/utf8.hpp"

namespace tessaly::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for ASCII bytes that are copied unescaped.
constexpr bool safeAscii(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      if (safeAscii(b)) {
        ++i;
        continue;
      }
      out.append(text.data() + start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    Utf8Char c = decodeUtf8(text.substr(i));
    // Length 0 means that no character could be decoded here. Only one byte is skipped, so a valid
    // character right after it is kept.
    if (c.length == 0) {
      out.append(text.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (c.codePoint == 0x2028 || c.codePoint == 0x2029) {
      out.append(text.data() + start, i - start);
      out += c.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
      i += c.length;
      start = i;
      continue;
    }
    i += c.length;
  }
  out.append(text.data() + start, n - start);
  out += '"';
}

void appendJsonDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "null";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "9e999" : "-9e999";
    return;
  }
  char buf[64];
  double abs = std::fabs(value);
  // Zero is excluded because it is below 1e-6 and would otherwise take exponent form. The upper
  // limit also keeps fixed notation within buf; 1e300 would need 301 digits.
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res =
      std::to_chars(buf, buf + sizeof buf, value, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  size_t len = static_cast<size_t>(res.ptr - buf);
  // to_chars writes at least two exponent digits. 1e-10 has no leading zero to drop, and positive
  // exponents start at 21 here.
  if (exponent && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    // e-07 -> e-7
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out.append(buf, len);
}

void appendJsonInt(std::string& out, int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Puts the comma and line break before a key or value. Looking at the last character works because
// a finished string ends in a quote, so a text that ends in ':' or '{' is not mistaken for
// structure.
void JsonWriter::beforeValue() {
  if (depth_ == 0 || out_.empty()) return;
  char last = out_.back();
  // A value right after its key (":" or, indented, ": ") stays on the key's line.
  if (last == ':' || (indent_ > 0 && last == ' ')) return;
  if (last != '{' && last != '[') out_ += ',';
  newLine(depth_);
}

void JsonWriter::newLine(int depth) {
  if (indent_ <= 0) return;
  out_ += '\n';
  if (depth > 0) out_.append(static_cast<size_t>(depth) * static_cast<size_t>(indent_), ' ');
}

JsonWriter& JsonWriter::open(char c) {
  beforeValue();
  out_ += c;
  ++depth_;
  return *this;
}

// The bracket goes one level less deep than the contents, in line with the line that opened the
// container.
JsonWriter& JsonWriter::close(char c) {
  // An empty container closes on its opening line.
  if (!out_.empty() && out_.back() != '{' && out_.back() != '[') newLine(depth_ - 1);
  out_ += c;
  --depth_;
  return *this;
}

// The colon left at the end tells beforeValue that the next value needs no comma.
JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_ += indent_ > 0 ? ": " : ":";
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t value) {
  beforeValue();
  appendJsonInt(out_, value);
  return *this;
}

JsonWriter& JsonWriter::real(double value) {
  beforeValue();
  appendJsonDouble(out_, value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::time(const DateTime& value) {
  beforeValue();
  out_ += '"';
  appendRfc3339Nano(out_, value);
  out_ += '"';
  return *this;
}

// The text is not checked or re-indented. It must be one complete value, since the next separator
// is judged by its last character.
JsonWriter& JsonWriter::raw(std::string_view encoded) {
  beforeValue();
  out_ += encoded;
  return *this;
}

}  // namespace tessaly::json
