// The server's one UTF-8 decoder and encoder.
//
// Decoding follows RFC 3629 strictly: overlong forms, surrogate halves
// (U+D800..U+DFFF), values past U+10FFFF, stray continuation bytes and
// sequences cut short are all invalid. Callers decide what an invalid byte
// becomes (the JSON writer and the file listing both turn each one into
// U+FFFD and go on with the next byte).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly {

struct Utf8Char {
  char32_t codePoint = 0;
  size_t length = 0;  // bytes taken from the text; 0 when it does not start with a valid sequence
};

// The code point at the start of `text` (ASCII included); length 0 when the
// text is empty or starts with an invalid sequence. Inline: the JSON writer
// calls it for every non-ASCII character it escapes.
inline Utf8Char decodeUtf8(std::string_view text) {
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

// Appends `codePoint`, which must be a Unicode scalar value, as UTF-8.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace tessaly
