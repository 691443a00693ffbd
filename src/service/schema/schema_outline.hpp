// Everything the screens show of a whole database's schema, in one call:
// each table and view with its column names and how many indexes and
// triggers it has. Screens that drew the overview or completed names in
// the editor asked three questions per table before.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "service/rows/foreign_keys.hpp"
#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

struct TableOutline {
  std::string name;
  std::string type;  // "table", "view" or "virtual"
  std::vector<std::string> columns;
  size_t indexes = 0;
  size_t triggers = 0;
  // Read only when asked for (a diagram of the schema needs them).
  std::vector<std::string> primaryKey;  // in key order
  std::vector<ForeignKey> foreignKeys;  // those the table declares
};

// In the order of the table list; with `keys`, each with its primary key and
// foreign keys too. Fails with the first table whose schema cannot be read
// (a damaged file).
[[nodiscard]] Result<std::vector<TableOutline>> schemaOutline(sqlite::Database& db, bool keys = false);

}  // namespace tessaly
