/*
 * Builds the outline of a whole schema by starting from the table list and querying each entry in
 * turn for columns, indexes and triggers. Key columns and foreign keys are read only on request.
 * The first failed read ends the call with an error that names the table, so a caller never gets a
 * partial list.
 */
#include "service/schema/schema_outline.hpp"

#include <algorithm>

#include "service/files/database_manager.hpp"
#include "service/schema/table_meta.hpp"

namespace tessaly {

Result<std::vector<TableOutline>> schemaOutline(sqlite::Database& db, bool keys) {
  auto tables = DatabaseManager::ListTableSummaries(db);
  if (!tables) return fail(tables.error());
  std::vector<TableOutline> out;
  out.reserve(tables->size());
  for (const auto& table : *tables) {
    TableOutline outline{table.Name, table.Type.empty() ? "table" : table.Type, {}, 0, 0, {}, {}};
    auto columns = DatabaseManager::GetTableSchema(db, table.Name);
    if (!columns) return fail(columns.error().wrap("read the columns of " + table.Name));
    for (const auto& column : *columns) outline.columns.push_back(column.Name);
    if (keys) {
      // These pointers refer into `columns`, which must stay unchanged until the names are copied
      // out.
      std::vector<const TableInfo*> key;
      for (const auto& column : *columns) {
        if (column.PrimaryKeyPos > 0) key.push_back(&column);
      }
      // Key order can differ from column order: PRIMARY KEY (b, a) on columns a, b must give b, a.
      std::ranges::sort(key, {}, &TableInfo::PrimaryKeyPos);
      for (const auto* column : key) outline.primaryKey.push_back(column->Name);
      auto links = tableLinks(db, table.Name);
      if (!links) return fail(links.error().wrap("read the foreign keys of " + table.Name));
      outline.foreignKeys = std::move(links->references);
    }
    auto indexes = tableIndexes(db, table.Name);
    if (!indexes) return fail(indexes.error().wrap("read the indexes of " + table.Name));
    outline.indexes = indexes->size();
    auto triggers = tableTriggers(db, table.Name);
    if (!triggers) return fail(triggers.error().wrap("read the triggers of " + table.Name));
    outline.triggers = triggers->size();
    out.push_back(std::move(outline));
  }
  return out;
}

}  // namespace tessaly
