#include "service/schema/table_meta.hpp"

#include "service/sqlite/quote.hpp"
#include "util/log.hpp"

namespace tessaly {
namespace {

// Keeps SQL NULL apart from empty text, and copies the text because SQLite's buffer lasts only
// until the next step.
std::optional<std::string> optionalText(const sqlite::Statement& stmt, int c) {
  if (stmt.columnType(c) == sqlite::ColumnType::Null) return std::nullopt;
  return std::string(stmt.columnText(c));
}

}  // namespace

Result<int64_t> tableRowCount(sqlite::Database& db, const std::string& table) {
  auto rows = db.query("SELECT count(*) FROM " + sqlite::quoteIdent(table));
  // A failed query is folded into `row`, so one check covers both failures and `rows` is
  // dereferenced only after success.
  Result<bool> row = rows ? rows->next() : Result<bool>(std::unexpected(rows.error()));
  if (!row) return fail(row.error().wrap("count rows for " + table));
  if (!*row) return fail(Error(ErrorKind::Internal, "count rows for " + table + ": sql: no rows in result set"));
  return rows->stmt().columnInt(0);
}

Result<std::vector<IndexEntry>> tableIndexes(sqlite::Database& db, const std::string& table) {
  std::vector<IndexEntry> entries;
  {
    auto rows = db.query("PRAGMA index_list(" + sqlite::quoteIdent(table) + ")");
    if (!rows) return fail(rows.error().wrap("index_list for " + table));
    for (;;) {
      auto row = rows->next();
      if (!row) return fail(row.error());
      if (!*row) break;
      const auto& s = rows->stmt();
      // The highest column read below is 4, the partial flag, so at least five are needed.
      if (s.columnCount() < 5) return fail(Error(ErrorKind::Internal, "scan index_list: unexpected column count"));
      IndexEntry entry;
      entry.name = std::string(s.columnText(1));
      entry.unique = s.columnInt(2) != 0;
      entry.partial = s.columnInt(4) != 0;
      entries.push_back(std::move(entry));
    }
  }
  for (auto& entry : entries) {
    auto read = indexColumns(db, entry.name);
    if (read.error) logf("index_info for %s: %v", entry.name, *read.error);
    entry.columns = std::move(read.columns);
    // May be filled even when the columns are absent, since the SQL text is looked up first.
    entry.sql = std::move(read.sql);
  }
  return entries;
}

IndexColumnsResult indexColumns(sqlite::Database& db, const std::string& index) {
  IndexColumnsResult result;
  {
    auto rows = db.query("SELECT sql FROM sqlite_master WHERE type='index' AND name=?", {index});
    Result<bool> row = rows ? rows->next() : Result<bool>(std::unexpected(rows.error()));
    if (!row) {
      result.error = row.error().wrap("lookup index sql");
      return result;
    }
    // SQLite stores NULL here for the index behind a UNIQUE or PRIMARY KEY constraint; `sql` then
    // stays "".
    if (*row && rows->stmt().columnType(0) != sqlite::ColumnType::Null)
      result.sql = std::string(rows->stmt().columnText(0));
  }
  // Unlike index_info, this also lists auxiliary columns: an index on (a) of a rowid table gives a
  // with key 1, then cid -1 with key 0.
  auto rows = db.query("PRAGMA index_xinfo(" + sqlite::quoteIdent(index) + ")");
  if (!rows) {
    result.error = rows.error();
    return result;
  }
  // Gathered locally so that a failure midway never exposes a partial column list.
  std::vector<IndexColumn> columns;
  for (;;) {
    auto row = rows->next();
    if (!row) {
      result.error = row.error();
      return result;
    }
    if (!*row) break;
    const auto& s = rows->stmt();
    IndexColumn column;
    column.cid = s.columnInt(1);
    column.name = optionalText(s, 2);
    column.descending = s.columnInt(3) != 0;
    column.collation = optionalText(s, 4);
    column.key = s.columnInt(5) != 0;
    columns.push_back(std::move(column));
  }
  // An unknown index name yields no rows rather than an error, so the columns stay absent.
  if (!columns.empty()) result.columns = std::move(columns);
  return result;
}

Result<std::vector<TriggerEntry>> tableTriggers(sqlite::Database& db, const std::string& table) {
  // This comparison is case-sensitive, so `table` must be spelled as the schema stores it.
  auto rows = db.query("SELECT name, sql FROM sqlite_master WHERE type='trigger' AND tbl_name=?", {table});
  if (!rows) return fail(rows.error().wrap("list triggers for " + table));
  std::vector<TriggerEntry> triggers;
  for (;;) {
    auto row = rows->next();
    if (!row) return fail(row.error());
    if (!*row) break;
    const auto& s = rows->stmt();
    triggers.push_back({std::string(s.columnText(0)), optionalText(s, 1).value_or("")});
  }
  return triggers;
}

}  // namespace tessaly
