/*
 * Works out whether foreign keys are enforced on a database and passes the answer to its handle. A
 * new choice is saved first and then takes effect through applyForeignKeySetting, so both entry
 * points follow the same rule.
 */
#include "service/users/foreign_key_setting.hpp"

namespace tessaly {
namespace {

Result<bool> declaresForeignKeys(sqlite::Database& db) {
  auto rows = db.query(
      "SELECT EXISTS (SELECT 1 FROM sqlite_schema AS m, pragma_foreign_key_list(m.name) "
      "WHERE m.type = 'table')");
  if (!rows) return fail(rows.error());
  auto row = rows->next();
  if (!row) return fail(row.error());
  // SELECT EXISTS yields a single row: 1 when some table has a foreign key, else 0.
  return *row && rows->stmt().columnInt(0) != 0;
}

}  // namespace

Result<ForeignKeySetting> applyForeignKeySetting(sqlite::Database& db, const SettingsManager& settings,
                                                 const std::string& userID, const std::string& path) {
  auto declared = declaresForeignKeys(db);
  if (!declared) return fail(declared.error());
  // `enforced` starts out equal to `declared`. A stored false turns {true, true, false} into
  // {false, true, true}.
  ForeignKeySetting setting{*declared, *declared, false};
  auto record = settings.Load(userID);
  if (auto it = record.foreignKeys.find(path); it != record.foreignKeys.end()) {
    setting.enforced = it->second;
    setting.chosen = true;
  }
  db.setForeignKeys(setting.enforced);
  return setting;
}

Result<ForeignKeySetting> chooseForeignKeys(sqlite::Database& db, SettingsManager& settings, const std::string& userID,
                                            const std::string& path, bool enforced) {
  settings.RecordAndSave(userID, [&](UserSettings& record) { record.foreignKeys[path] = enforced; });
  auto setting = applyForeignKeySetting(db, settings, userID, path);
  if (!setting || !setting->enforced) return setting;
  // By now the choice is saved and applied, so an error from this search does not undo it.
  auto violations = foreignKeyViolations(db);
  if (!violations) return fail(violations.error());
  setting->violations = std::move(*violations);
  return setting;
}

}  // namespace tessaly
