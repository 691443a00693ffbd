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
// text is empty or starts with an invalid sequence.
Utf8Char decodeUtf8(std::string_view text);

// Appends `codePoint`, which must be a Unicode scalar value, as UTF-8.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace tessaly
