#include "util/utf8.hpp"

namespace tessaly {

Utf8Char decodeUtf8(std::string_view text) {
  if (text.empty()) return {};
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char lead = s[0];
  if (lead < 0x80) return {lead, 1};
  // The lead byte fixes the length and the range of the second byte; the
  // narrowed ranges are what exclude overlong forms (E0, F0), surrogates (ED)
  // and values past U+10FFFF (F4). C0, C1 and F5..FF never start a sequence.
  size_t length = 0;
  char32_t c = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (size_t k = 1; k < length; ++k) {
    unsigned char b = s[k];
    if (b < lo || b > hi) return {};
    c = (c << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {c, length};
}

void appendUtf8(std::string& out, char32_t codePoint) {
  char32_t c = codePoint;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace tessaly
