/*
 * Reads or replaces the value of a single table cell. Both paths run oneRow first, so a key that
 * matches no row or several ends in an error before the cell is touched. The check and the access
 * that follows are separate statements, so the row can vanish in between; both paths therefore
 * test again for a missing row.
 */
#include "service/rows/blob_cells.hpp"

#include "service/sqlite/quote.hpp"

namespace tessaly {
namespace {

// Checks that `key` names exactly one row.
Status oneRow(sqlite::Database& db, const std::string& table, const CellKey& key) {
  // Without a WHERE clause the key would cover the whole table, and a table of one row would even
  // pass the count below.
  if (key.where.empty()) return fail(ErrorKind::InvalidInput, "the row key is empty");
  // The inner LIMIT 2 ends the scan at the second match, so the count is 0, 1 or 2: enough to tell
  // none, one and several apart without counting a large table.
  auto rows = db.query("SELECT count(*) FROM (SELECT 1 FROM " + sqlite::quoteIdent(table) + key.where + " LIMIT 2)",
                       key.params);
  if (!rows) return fail(rows.error());
  auto row = rows->next();
  if (!row) return fail(row.error());
  int64_t n = *row ? rows->stmt().columnInt(0) : 0;
  if (n == 0) return fail(ErrorKind::NotFound, "no row has this key");
  if (n > 1) return fail(ErrorKind::InvalidInput, "the key names more than one row");
  return {};
}

}  // namespace

Result<CellBytes> readCell(sqlite::Database& db, const std::string& table, const std::string& column,
                           const CellKey& key) {
  if (auto one = oneRow(db, table, key); !one) return fail(one.error());
  std::string col = sqlite::quoteIdent(column);
  auto rows = db.query("SELECT " + col + " FROM " + sqlite::quoteIdent(table) + key.where + " LIMIT 1", key.params);
  if (!rows) return fail(rows.error());
  auto row = rows->next();
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrorKind::NotFound, "no row has this key");
  CellBytes cell;
  const auto& stmt = rows->stmt();
  switch (stmt.columnType(0)) {
    case sqlite::ColumnType::Null: cell.isNull = true; break;
    case sqlite::ColumnType::Blob:
      cell.isBlob = true;
      cell.bytes = std::string(stmt.columnBlob(0));
      break;
    default: cell.bytes = std::string(stmt.columnText(0)); break;
  }
  return cell;
}

Status writeCell(sqlite::Database& db, const std::string& table, const std::string& column, const CellKey& key,
                 std::string bytes, const std::function<bool()>& stop, const Recording& recording) {
  if (bytes.size() > kMaxCellUploadBytes) {
    return fail(ErrorKind::TooBig,
                "a cell takes at most " + std::to_string(kMaxCellUploadBytes / (1024 * 1024)) + " MiB");
  }
  if (auto one = oneRow(db, table, key); !one) return fail(one.error());
  std::vector<sqlite::Value> params;
  params.reserve(key.params.size() + 1);
  // The new bytes go in front of the key's values because the placeholder in SET comes before
  // those of the WHERE clause.
  params.emplace_back(sqlite::Blob{std::move(bytes)});
  params.insert(params.end(), key.params.begin(), key.params.end());
  auto result = recordedWrite(
      db, "UPDATE " + sqlite::quoteIdent(table) + " SET " + sqlite::quoteIdent(column) + " = ?" + key.where, params,
      recording, ChangeNote{"cell", "", std::nullopt}, stop);
  if (!result) return fail(result.error());
  if (result->changes == 0) return fail(ErrorKind::NotFound, "no row has this key");
  return {};
}

}  // namespace tessaly
