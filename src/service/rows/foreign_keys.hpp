// The foreign keys around a table: those it declares (each column list
// pointing at another table's columns) and those other tables declare
// pointing at it, for links between rows.
#pragma once

#include <string>
#include <vector>

#include "json/writer.hpp"
#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

struct ForeignKey {
  std::string table;                    // the table holding the key
  std::vector<std::string> columns;     // its columns, in key order
  std::string refTable;                 // the table pointed at
  std::vector<std::string> refColumns;  // the columns pointed at (its primary key when the key names none)
};

struct TableLinks {
  std::vector<ForeignKey> references;    // declared by the table
  std::vector<ForeignKey> referencedBy;  // declared by other tables (or the table itself) pointing at it
};

// One statement over every table's foreign keys; names of tables compare
// without regard to ASCII letter case, as SQLite's do.
[[nodiscard]] Result<TableLinks> tableLinks(sqlite::Database& db, const std::string& table);

// The key's members as the API writes them ({"table","columns","refTable",
// "refColumns"}), into an object the caller has begun.
void writeForeignKeyMembers(json::JsonWriter& j, const ForeignKey& key);

}  // namespace tessaly
