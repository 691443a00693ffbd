// Cryptographic randomness from the operating system (through OpenSSL).
#pragma once

#include <string>

#include "util/error.hpp"

namespace tessaly {

// `bytes` random bytes written as lower-case hex, high nibble first.
Result<std::string> randomHex(size_t bytes);

// Lower-case hex of arbitrary bytes.
std::string toHex(std::string_view bytes);

}  // namespace tessaly
