// Whether the engine enforces foreign keys on an open database: the user's
// choice for the file's path when there is one, else on for a file that
// declares any foreign key (as it was made to be used) and off for others.
// The choice is kept in the user's settings; the handle applies it to every
// connection it lends (sqlite/database.hpp), so row edits, the console,
// imports and the schema editor all follow it.
#pragma once

#include <string>

#include "service/rows/foreign_key_failure.hpp"
#include "service/sqlite/database.hpp"
#include "service/users/settings_manager.hpp"
#include "util/error.hpp"

namespace tessaly {

struct ForeignKeySetting {
  bool enforced = false;
  bool declared = false;  // some table of the file declares a foreign key
  bool chosen = false;    // the user chose; otherwise `enforced` follows `declared`
  // When the user has just switched enforcement on: the rows that already
  // point at nothing, which the engine will not let be written again as they are.
  std::vector<ForeignKeyViolation> violations;
};

// Reads the setting for `path` (as the client gave it) and applies it to `db`.
// Fails only when the schema cannot be read; `db` is then left as it was.
[[nodiscard]] Result<ForeignKeySetting> applyForeignKeySetting(sqlite::Database& db, const SettingsManager& settings,
                                                               const std::string& userID, const std::string& path);

// Records the user's choice for `path`, applies it to `db` and reads the
// result; switched on, with the rows that break a key already.
[[nodiscard]] Result<ForeignKeySetting> chooseForeignKeys(sqlite::Database& db, SettingsManager& settings,
                                                          const std::string& userID, const std::string& path,
                                                          bool enforced);

}  // namespace tessaly
