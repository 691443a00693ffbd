// The REGEXP operator on every connection: "X REGEXP P" is true when the text
// of X contains a match of P. P is a POSIX extended expression; a leading
// "(?i)" makes it match regardless of letter case. Compiled patterns are kept
// in one process-wide cache of bounded size.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.hpp"

struct sqlite3;

namespace tessaly::sqlite {

// The longest pattern accepted; longer ones fail like a malformed one.
inline constexpr size_t kMaxRegexpLength = 1000;
// Compiled patterns kept; the least recently used one goes first.
inline constexpr size_t kRegexpCacheSize = 64;

// Compiles `pattern` (through the cache): nothing when it is usable, else an
// InvalidInput error whose message names the problem.
[[nodiscard]] Status checkRegexp(std::string_view pattern);

// Adds regexp(pattern, text) to a connection; Connection::open calls it.
void registerRegexp(sqlite3* db);

// Number of patterns in the cache (for tests).
size_t regexpCacheSize();

}  // namespace tessaly::sqlite
