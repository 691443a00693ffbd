#include "service/script/sql_dump.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include "service/sqlite/quote.hpp"

namespace tessaly {
namespace {

using sqlite::quoteIdent;
using sqlite::quoteLiteral;

// Bytes gathered before they go to the reader.
constexpr size_t kChunk = 64 * 1024;

struct SchemaEntry {
  std::string type, name, table, sql;
};

// Ends the read transaction on every way out, so the connection goes back to
// its pool without one.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite::Connection& conn) : conn_(conn) {}
  ~ReadTransaction() {
    if (conn_.inTransaction()) (void)conn_.execScript("ROLLBACK");
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  sqlite::Connection& conn_;
};

void appendHex(std::string& sql, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    sql += kDigits[c >> 4];
    sql += kDigits[c & 15];
  }
}

void appendReal(std::string& sql, double value) {
  if (std::isinf(value)) {
    sql += value > 0 ? "1e999" : "-1e999";
    return;
  }
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  std::string_view text(buf, static_cast<size_t>(end - buf));
  sql += text;
  // "1" would come back as an integer.
  if (text.find_first_of(".e") == std::string_view::npos) sql += ".0";
}

Result<std::vector<SchemaEntry>> readSchema(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid");
  if (!stmt) return fail(stmt.error());
  std::vector<SchemaEntry> entries;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    entries.push_back({std::string(stmt->columnText(0)), std::string(stmt->columnText(1)),
                       std::string(stmt->columnText(2)), std::string(stmt->columnText(3))});
  }
  return entries;
}

// The columns an INSERT names: every stored column but the generated ones.
// Empty `names` when the table has no generated column (INSERT takes all).
struct InsertColumns {
  std::string select;  // for SELECT ... FROM
  std::string names;   // "" or "(a,b)"
};

Result<InsertColumns> insertColumns(sqlite::Connection& conn, const std::string& table) {
  auto stmt = conn.prepare("SELECT name, hidden FROM pragma_table_xinfo(?)");
  if (!stmt) return fail(stmt.error());
  if (auto ok = stmt->bind(1, sqlite::Value{std::string(table)}); !ok) return fail(ok.error());
  std::string list;
  bool generated = false;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (stmt->columnInt(1) != 0) {
      generated = true;
      continue;
    }
    if (!list.empty()) list += ',';
    list += quoteIdent(stmt->columnText(0));
  }
  if (!generated) return InsertColumns{"*", ""};
  return InsertColumns{list, "(" + list + ")"};
}

class Dumper {
 public:
  Dumper(sqlite::Connection& conn, const CancelScope& scope, ExportStream& out)
      : conn_(conn), scope_(scope), out_(out) {}

  // False when the reader left or the dump was cancelled.
  bool emit(std::string_view text) {
    buffer_ += text;
    return buffer_.size() < kChunk || flush();
  }
  bool flush() {
    if (scope_.done()) return false;
    bool ok = out_.write(buffer_);
    buffer_.clear();
    return ok;
  }

  // Every row of `table` as INSERT statements; `filter` (may be empty)
  // follows FROM with a WHERE whose values are `params`.
  Status rows(const std::string& table, std::string_view filter = {}, const std::vector<sqlite::Value>& params = {}) {
    auto columns = insertColumns(conn_, table);
    if (!columns) return fail(columns.error());
    auto stmt = conn_.prepare("SELECT " + columns->select + " FROM " + quoteIdent(table) + std::string(filter));
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bindAll(params); !bound) return fail(bound.error());
    std::string head = "INSERT INTO " + quoteIdent(table) + columns->names + " VALUES(";
    while (true) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) return {};
      buffer_ += head;
      for (int i = 0; i < stmt->columnCount(); ++i) {
        if (i > 0) buffer_ += ',';
        appendSqlLiteral(buffer_, *stmt, i);
      }
      buffer_ += ");\n";
      if (buffer_.size() >= kChunk && !flush()) return fail(ErrorKind::Interrupted, "dump: the reader left");
    }
  }

 private:
  sqlite::Connection& conn_;
  const CancelScope& scope_;
  ExportStream& out_;
  std::string buffer_;
};

bool isInternal(const std::string& name) { return name.rfind("sqlite_", 0) == 0; }

// The part of the dump after the stream has started; any failure breaks it off.
Status writeScript(const std::vector<SchemaEntry>& schema, const std::set<std::string>& chosen, Dumper& dump) {
  auto wanted = [&](const std::string& table) { return chosen.empty() || chosen.count(table) > 0; };
  auto stop = [] { return fail(ErrorKind::Interrupted, "dump: the reader left"); };
  if (!dump.emit("PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n")) return stop();
  bool writableSchema = false;
  const SchemaEntry* sequence = nullptr;
  const SchemaEntry* stat1 = nullptr;
  for (const auto& e : schema) {
    if (e.type != "table") continue;
    if (e.name == "sqlite_sequence") sequence = &e;
    if (e.name == "sqlite_stat1") stat1 = &e;
    if (isInternal(e.name) || !wanted(e.name)) continue;
    if (e.sql.rfind("CREATE VIRTUAL TABLE", 0) == 0) {
      // The module may not exist where the script runs: write the schema row itself.
      std::string text = writableSchema ? "" : "PRAGMA writable_schema=ON;\n";
      writableSchema = true;
      text += "INSERT INTO sqlite_schema(type,name,tbl_name,rootpage,sql)VALUES('table'," + quoteLiteral(e.name) + "," +
              quoteLiteral(e.name) + ",0," + quoteLiteral(e.sql) + ");\n";
      if (!dump.emit(text)) return stop();
      continue;
    }
    if (!dump.emit(e.sql + ";\n")) return stop();
    if (auto ok = dump.rows(e.name); !ok) return ok;
  }
  // The counters of AUTOINCREMENT tables, after the rows that moved them.
  if (sequence) {
    // Only the counters of the tables written; the script names them as literals.
    std::string names;
    std::string filter;
    std::vector<sqlite::Value> params;
    for (const auto& name : chosen) {
      names += (names.empty() ? " WHERE name IN (" : ",") + quoteLiteral(name);
      filter += filter.empty() ? " WHERE name IN (?" : ",?";
      params.emplace_back(name);
    }
    if (!names.empty()) {
      names += ")";
      filter += ")";
    }
    if (!dump.emit("DELETE FROM sqlite_sequence" + names + ";\n")) return stop();
    if (auto ok = dump.rows("sqlite_sequence", filter, params); !ok) return ok;
  }
  if (stat1 && chosen.empty()) {
    if (!dump.emit("ANALYZE sqlite_schema;\n")) return stop();
    if (auto ok = dump.rows("sqlite_stat1"); !ok) return ok;
  }
  // Indexes and triggers of the tables written, and the views, in the order
  // they were made (a view may read an earlier one).
  for (const auto& e : schema) {
    if (e.type == "table" || isInternal(e.name)) continue;
    if (!wanted(e.type == "view" ? e.name : e.table)) continue;
    if (!dump.emit(e.sql + ";\n")) return stop();
  }
  if (writableSchema && !dump.emit("PRAGMA writable_schema=OFF;\n")) return stop();
  if (!dump.emit("COMMIT;\n") || !dump.flush()) return stop();
  return {};
}

}  // namespace

void appendSqlLiteral(std::string& sql, const sqlite::Statement& row, int column) {
  switch (row.columnType(column)) {
    case sqlite::ColumnType::Null: sql += "NULL"; return;
    case sqlite::ColumnType::Integer: {
      char buf[24];
      sql.append(buf, std::to_chars(buf, buf + sizeof buf, row.columnInt(column)).ptr);
      return;
    }
    case sqlite::ColumnType::Float: appendReal(sql, row.columnDouble(column)); return;
    case sqlite::ColumnType::Text: {
      std::string_view text = row.columnText(column);
      if (text.find('\0') != std::string_view::npos) {
        // A literal ends at a NUL byte where the script is read: write the bytes.
        sql += "CAST(X'";
        appendHex(sql, text);
        sql += "' AS TEXT)";
        return;
      }
      sql += quoteLiteral(text);
      return;
    }
    case sqlite::ColumnType::Blob:
      sql += "X'";
      appendHex(sql, row.columnBlob(column));
      sql += '\'';
      return;
  }
}

Status dumpDatabase(sqlite::Database& db, const DumpRequest& request, const CancelScope& scope, ExportStream& out) {
  auto lease = db.acquire();
  if (!lease) return fail(lease.error());
  sqlite::Connection& conn = lease->conn();
  ReadTransaction transaction(conn);
  if (auto begun = conn.execScript("BEGIN"); !begun) return fail(begun.error());
  // The schema read takes the read lock: from here on the file holds still for us.
  auto schema = readSchema(conn);
  if (!schema) return fail(schema.error());
  std::set<std::string> chosen;
  for (const auto& name : request.tables) {
    bool known = false;
    for (const auto& e : *schema) known = known || ((e.type == "table" || e.type == "view") && e.name == name);
    if (!known || isInternal(name)) return fail(ErrorKind::NotFound, "No such table: " + name, "NOT_FOUND");
    chosen.insert(name);
  }
  out.start("application/sql; charset=utf-8", request.fileName);
  Dumper dump(conn, scope, out);
  if (auto written = writeScript(*schema, chosen, dump); !written) {
    out.abort();
    return {};
  }
  return {};
}

}  // namespace tessaly
