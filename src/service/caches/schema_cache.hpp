// A table's columns and the table list, read once per schema of the file.
//
// A sorted, filtered page asks about its table's columns several times (the
// sort keys, the filter fields, how to read the row id), two statements
// each. Here each answer is kept per open file (Database::serial) with the
// file's change stamp and its schema version (PRAGMA schema_version), read
// in that order before the schema itself:
//   - the stamp unchanged: nothing was committed since, the answer stands;
//   - the stamp moved: the schema version is read (one cheap statement); the
//     same version means the commits changed rows only, and the answer
//     stands under the new stamp; another version means the schema is read
//     again.
// Every schema change SQLite makes, by this server or any other program,
// moves the version (so does copying another file over this one). Failures
// are never kept.
//
// Memory: at most kMaxTables table answers and kMaxFiles table lists, least
// recently used dropped first; a few KiB each in practice.
// Thread-safe; the lock is held for the look-up only, never during a read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "service/files/database_manager.hpp"
#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

// What a page needs of its table.
struct TableColumns {
  std::vector<TableInfo> columns;  // DatabaseManager::GetTableSchema: empty for a name that names nothing
  // The name under which an ordinary rowid table's row id can be read
  // ("rowid", "_rowid_" or "oid", the first no column shadows); "" for a
  // view, a virtual or a WITHOUT ROWID table, or when all three are shadowed.
  std::string rowid;
  // Rows have no declared key and are addressed by their row id, listed and
  // sent as the member "rowid" (no column shadows that name).
  bool keyedByRowid = false;
  bool view = false;
};

class SchemaCache {
 public:
  static constexpr size_t kMaxTables = 256;
  static constexpr size_t kMaxFiles = 64;

  // The shape of `table` in `db`; the errors of GetTableSchema and
  // ListTableSummaries.
  [[nodiscard]] Result<std::shared_ptr<const TableColumns>> table(sqlite::Database& db, const std::string& table);

  // DatabaseManager::ListTableSummaries of `db`.
  [[nodiscard]] Result<std::shared_ptr<const std::vector<TableSummary>>> tables(sqlite::Database& db);

  // How many times a schema was read (not answered from the cache), for tests.
  size_t reads() const;

  SchemaCache();
  SchemaCache(const SchemaCache&) = delete;
  SchemaCache& operator=(const SchemaCache&) = delete;
  ~SchemaCache();

 private:
  struct State;
  const std::unique_ptr<State> state_;
};

}  // namespace tessaly
