// Process-wide SQLite settings.
#pragma once

namespace tessaly::sqlite {

// Configures the SQLite library for this process; must run before any
// connection is opened. File names are never read as URIs ("file:...?mode=ro"
// would otherwise let a requested path carry connection options), whatever
// the library's build default; no allocation statistics are kept (they cost
// a global mutex per allocation). Idempotent and thread-safe; Database::open
// calls it too, so forgetting it in main() cannot change behaviour.
void configureProcess();

}  // namespace tessaly::sqlite
