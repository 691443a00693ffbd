// Small text helpers shared by handlers.
#pragma once

#include <string>
#include <string_view>

namespace tessaly {

// Removes leading and trailing white space, Unicode white space included
// (NEL, NO-BREAK SPACE, the EN/EM spaces, IDEOGRAPHIC SPACE, ...).
std::string_view trimSpace(std::string_view text);
// The code point at the start of `text` is white space.
bool startsWithSpace(std::string_view text);
// ASCII letters upper-cased; other bytes unchanged.
std::string asciiUpper(std::string_view text);
std::string asciiLower(std::string_view text);

// ASCII letters compared without regard to case; other bytes as they are.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// application/x-www-form-urlencoded encoding: letters, digits and -_.~ stay,
// a blank becomes "+", every other byte %XX.
std::string formEncode(std::string_view text);

// Percent-encoding for a header's extended value (RFC 5987): letters,
// digits and -_. stay, every other byte is %XX.
std::string percentEncode(std::string_view text);

}  // namespace tessaly
