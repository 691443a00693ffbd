/*
 * Trims white space and changes the case or encoding of text. White space is judged by code point:
 * trimming decodes one character at either end and cuts its whole byte length, so a multi-byte
 * blank is never split. The trimmed result is a view into the caller's text and lives no longer
 * than that, while the case and encoding helpers work byte by byte and return new strings.
 */
#include "util/text.hpp"

#include <cctype>

#include <cstdint>

#include "util/utf8.hpp"

namespace tessaly {
namespace {

bool isSpaceCodePoint(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point starting at s[0], or 0xFFFFFFFF (with length 1) where the
// text does not start with valid UTF-8.
uint32_t decodeFirst(std::string_view s, size_t& length) {
  Utf8Char c = decodeUtf8(s);
  length = c.length == 0 ? 1 : c.length;
  return c.length == 0 ? 0xFFFFFFFF : static_cast<uint32_t>(c.codePoint);
}

// The code point ending at s[end-1]; `length` gets its byte length.
uint32_t decodeLast(std::string_view s, size_t& length) {
  size_t start = s.size();
  // A UTF-8 sequence has at most 4 bytes, so the walk back ends there, or earlier at the first
  // byte that is not a continuation byte (10xxxxxx).
  while (start > 0 && s.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  uint32_t c = decodeFirst(s.substr(start), length);
  // The character must end exactly where the text ends. In C3 A9 80 the walk stops at C3, which
  // decodes to 2 of the 3 bytes, so the last byte counts as invalid by itself.
  if (start + length != s.size()) {
    length = 1;
    return 0xFFFFFFFF;
  }
  return c;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t length = 0;
  while (!text.empty() && isSpaceCodePoint(decodeFirst(text, length))) text.remove_prefix(length);
  while (!text.empty() && isSpaceCodePoint(decodeLast(text, length))) text.remove_suffix(length);
  // An invalid byte decodes to 0xFFFFFFFF, which is not white space, so trimming stops there.
  return text;
}

bool startsWithSpace(std::string_view text) {
  size_t length = 0;
  return !text.empty() && isSpaceCodePoint(decodeFirst(text, length));
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is defined only for unsigned char values and EOF, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first: '/' is 0x2F and becomes %2F.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Unlike in formEncode, ~ is escaped here (%7E) and a blank becomes %20.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tessaly
