/*
 * Reads foreign keys from SQLite's schema and sorts those around one table by direction.
 * tableLinks folds the rows of each key into one ForeignKey, keeps the keys that leave or reach
 * the table, and only then completes them with further lookups. Another function writes one such
 * key as JSON members.
 */
#include "service/rows/foreign_keys.hpp"

#include "util/text.hpp"

namespace tessaly {
namespace {

// The primary key columns of `table` in key order: what a foreign key that
// names no columns points at.
Result<std::vector<std::string>> primaryKey(sqlite::Database& db, const std::string& table) {
  // pk is the column's place in the primary key counted from 1, and 0 outside it. A table that
  // declares no primary key gives an empty list.
  auto rows = db.query("SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk", {sqlite::Value{table}});
  if (!rows) return fail(rows.error());
  std::vector<std::string> columns;
  for (;;) {
    auto row = rows->next();
    if (!row) return fail(row.error());
    if (!*row) return columns;
    columns.emplace_back(rows->stmt().columnText(0));
  }
}

// Gives "" when no such table exists, which SQLite allows a key to name; tableLinks then keeps the
// key's own spelling.
Result<std::string> schemaName(sqlite::Database& db, const std::string& name) {
  auto rows = db.query("SELECT name FROM sqlite_schema WHERE type = 'table' AND name = ? COLLATE NOCASE",
                       {sqlite::Value{name}});
  if (!rows) return fail(rows.error());
  auto row = rows->next();
  if (!row) return fail(row.error());
  return *row ? std::string(rows->stmt().columnText(0)) : std::string();
}

}  // namespace

Result<TableLinks> tableLinks(sqlite::Database& db, const std::string& table) {
  // The loop below needs this order: the rows of one key must be adjacent, with its columns in seq
  // order.
  auto rows = db.query(
      "SELECT m.name, f.id, f.\"table\", f.\"from\", f.\"to\" FROM sqlite_schema AS m, pragma_foreign_key_list(m.name) AS f"
      " WHERE m.type = 'table' ORDER BY m.name, f.id DESC, f.seq");
  if (!rows) return fail(rows.error());
  std::vector<ForeignKey> keys;
  std::string lastTable;
  int64_t lastId = -1;
  std::vector<bool> pointsAtPrimaryKey;
  for (;;) {
    auto row = rows->next();
    if (!row) return fail(row.error());
    if (!*row) break;
    const auto& s = rows->stmt();
    std::string owner(s.columnText(0));
    int64_t id = s.columnInt(1);
    // Ids start again at 0 in each table, so the owner is compared too: table a's last key and
    // table b's only key both have id 0 and would otherwise merge.
    if (keys.empty() || owner != lastTable || id != lastId) {
      keys.push_back({owner, {}, std::string(s.columnText(2)), {}});
      pointsAtPrimaryKey.push_back(false);
      lastTable = owner;
      lastId = id;
    }
    keys.back().columns.emplace_back(s.columnText(3));
    // A NULL here means the key names no target columns; the primary key is filled in later, once
    // the key is known to be kept.
    if (s.columnType(4) == sqlite::ColumnType::Null) pointsAtPrimaryKey.back() = true;
    else keys.back().refColumns.emplace_back(s.columnText(4));
  }
  TableLinks links;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto& key = keys[i];
    bool outgoing = key.table == table;
    bool incoming = equalsIgnoreCase(key.refTable, table);
    if (!outgoing && !incoming) continue;
    // The name as the schema spells it, which the table endpoints expect.
    if (auto spelled = schemaName(db, key.refTable); !spelled) return fail(spelled.error());
    else if (!spelled->empty()) key.refTable = *spelled;
    if (pointsAtPrimaryKey[i]) {
      auto pk = primaryKey(db, key.refTable);
      if (!pk) return fail(pk.error());
      key.refColumns = *pk;
    }
    // A key from the table to itself goes into both lists.
    if (outgoing) links.references.push_back(key);
    if (incoming) links.referencedBy.push_back(key);
  }
  return links;
}

void writeForeignKeyMembers(json::JsonWriter& j, const ForeignKey& key) {
  j.key("table").string(key.table).key("columns").beginArray();
  for (const auto& c : key.columns) j.string(c);
  j.endArray().key("refTable").string(key.refTable).key("refColumns").beginArray();
  for (const auto& c : key.refColumns) j.string(c);
  j.endArray();
}

}  // namespace tessaly
