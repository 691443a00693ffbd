// Running an uploaded SQL script (a dump, a migration) on a database, whole
// or not at all.
//
// The statements run one after another inside one transaction of ours,
// under the file's write gate, on a connection fenced like the console's
// (ATTACH and VACUUM INTO only inside the user's folder, values capped at
// kCappedValueLength). The first failing statement rolls everything back
// and is named by its line. A script may not open or end transactions
// itself, with one exception: the sqlite3 shell's dump form, where
// `BEGIN TRANSACTION;` comes before any other statement (PRAGMAs aside) and
// `COMMIT;` is the last one; those two are then ours to run.
//
// The file is mapped, not read into memory: the engine parses each
// statement where it lies, so the time is linear in the script's size, and
// the pages already run are given back as it goes, so the memory is flat.
// A NUL byte anywhere refuses the script before it starts (the engine would
// take it for the end of the text). A script may change anything, structure
// included: it goes into the change history as a change of structure, with
// a copy of the file from before it (StructureRecord) to restore.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/files/file_manager.hpp"
#include "service/history/change_recorder.hpp"
#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

struct ScriptProgress {
  int64_t statements = 0;  // run so far
  int64_t bytesRead = 0;   // of the script, up to the end of the last statement run
  int64_t bytesTotal = 0;
};

struct ScriptCounts {
  int64_t statements = 0;
  int64_t changes = 0;  // rows inserted, updated or deleted
};

// Runs the script at `path` for `uid`. Errors: InvalidInput (code
// SCRIPT_FAILED) "line N: <the engine's message>" for a failing statement
// or "line N: the script contains a NUL byte…", (SCRIPT_TRANSACTION) for a
// transaction the script opens or ends outside the dump form; Interrupted
// when `stop` (may be null) says so; Busy for a lock. The file is as it was
// after any failure. `progress` is called every few hundred statements.
[[nodiscard]] Result<ScriptCounts> runScript(sqlite::Database& db, const FileManager& files, const std::string& uid,
                                             const std::string& path,
                                             const std::function<void(const ScriptProgress&)>& progress,
                                             const std::function<bool()>& stop, const Recording& recording = {});

}  // namespace tessaly
