// Table metadata beyond the column schema: exact row counts, indexes with
// their columns, triggers. Every name that enters SQL text is quoted; names
// compared as values are bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

struct IndexColumn {
  int64_t cid = 0;                  // -1 the row id, -2 an expression
  std::optional<std::string> name;  // absent for the row id and expressions
  bool descending = false;
  std::optional<std::string> collation;
  bool key = false;  // false for the auxiliary columns
};

struct IndexEntry {
  std::string name;
  bool unique = false;
  bool partial = false;
  std::string sql;                                  // "" for indexes SQLite made itself
  std::optional<std::vector<IndexColumn>> columns;  // absent when none were read
};

struct TriggerEntry {
  std::string name;
  std::string sql;
};

// "SELECT count(*)" of the table; error "count rows for <table>: <cause>".
[[nodiscard]] Result<int64_t> tableRowCount(sqlite::Database& db, const std::string& table);

// The table's indexes in PRAGMA index_list order. The list is read fully
// before the per-index statements run; a failing per-index read is logged
// ("index_info for %s: %v") and leaves that entry's columns absent.
[[nodiscard]] Result<std::vector<IndexEntry>> tableIndexes(sqlite::Database& db, const std::string& table);

// One index's columns (PRAGMA index_xinfo) and its CREATE INDEX text. On
// failure the error is returned together with what was read.
struct IndexColumnsResult {
  std::optional<std::vector<IndexColumn>> columns;
  std::string sql;
  std::optional<Error> error;
};
IndexColumnsResult indexColumns(sqlite::Database& db, const std::string& index);

// The table's triggers; an empty vector when there are none.
[[nodiscard]] Result<std::vector<TriggerEntry>> tableTriggers(sqlite::Database& db, const std::string& table);

}  // namespace tessaly
