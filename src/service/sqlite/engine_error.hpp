// Turning an SQLite result code into an Error (internal to the access layer).
#pragma once

#include "util/error.hpp"

struct sqlite3;

namespace tessaly::sqlite {

// The engine's message for `rc` on `db` ("database is locked", "interrupted",
// "no such table: x"), with a kind from the primary result code: Interrupted,
// Busy (BUSY, LOCKED), Corrupt (CORRUPT, NOTADB), Constraint, TooBig;
// anything else is Internal. `db` may be null (a failed open without a handle).
Error engineError(sqlite3* db, int rc);

}  // namespace tessaly::sqlite
