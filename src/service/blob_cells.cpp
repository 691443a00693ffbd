/*
 * Reads and writes the value of a single table cell and guesses the content type of a run of
 * bytes. readCell and writeCell both go through oneRow first, so a key that fits no row or several
 * is refused before a value is touched. The check and the statement after it run separately, which
 * is why both look again for a row that has vanished. sniffContentType stands apart from the
 * database and shares one locked libmagic handle.
 */
#include "service/blob_cells.hpp"

#include <magic.h>

#include <mutex>

#include "service/sqlite/quote.hpp"

namespace tessaly {
namespace {

// One libmagic handle for the process; libmagic handles are not thread-safe.
struct Magic {
  std::mutex mu;
  magic_t cookie = nullptr;
  // If opening or loading the default database fails, cookie stays null and sniffContentType falls
  // back to the generic type; loading is not tried again.
  Magic() {
    cookie = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (cookie && magic_load(cookie, nullptr) != 0) {
      magic_close(cookie);
      cookie = nullptr;
    }
  }
  ~Magic() {
    if (cookie) magic_close(cookie);
  }
};

// Built on first use; the language makes concurrent first calls wait for one construction.
Magic& magic() {
  static Magic instance;
  return instance;
}

// libmagic reads no further than this into a value.
constexpr size_t kSniffBytes = 64 * 1024;

// Checks that `key` names exactly one row.
Status oneRow(sqlite::Database& db, const std::string& table, const CellKey& key) {
  if (key.where.empty()) return fail(ErrorKind::InvalidInput, "the row key is empty");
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

std::string sniffContentType(std::string_view bytes) {
  constexpr const char* kFallback = "application/octet-stream";
  if (bytes.empty()) return kFallback;
  Magic& m = magic();
  std::lock_guard lock(m.mu);
  if (!m.cookie) return kFallback;
  // The returned text belongs to the handle and the next call may overwrite it, so it is copied
  // into the result while the lock is still held.
  const char* type = magic_buffer(m.cookie, bytes.data(), std::min(bytes.size(), kSniffBytes));
  if (!type || !*type) return kFallback;
  return type;
}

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
    // The flag sets NULL apart from an empty value, since bytes is empty for both.
    case sqlite::ColumnType::Null: cell.isNull = true; break;
    case sqlite::ColumnType::Blob:
      cell.isBlob = true;
      cell.bytes = std::string(stmt.columnBlob(0));
      break;
    // Numbers are read as text too, so an integer 42 gives the bytes "42".
    default: cell.bytes = std::string(stmt.columnText(0)); break;
  }
  return cell;
}

Status writeCell(sqlite::Database& db, const std::string& table, const std::string& column, const CellKey& key,
                 std::string bytes, const std::function<bool()>& stop) {
  // Checked before any database work; a value of exactly the limit is accepted.
  if (bytes.size() > kMaxCellUploadBytes) {
    return fail(ErrorKind::TooBig,
                "a cell takes at most " + std::to_string(kMaxCellUploadBytes / (1024 * 1024)) + " MiB");
  }
  if (auto one = oneRow(db, table, key); !one) return fail(one.error());
  std::vector<sqlite::Value> params;
  params.reserve(key.params.size() + 1);
  // The new value goes first because its placeholder in SET precedes those in key.where. It is
  // bound as a blob, which SQLite does not convert to the column's type.
  params.emplace_back(sqlite::Blob{std::move(bytes)});
  params.insert(params.end(), key.params.begin(), key.params.end());
  auto result = db.write(
      "UPDATE " + sqlite::quoteIdent(table) + " SET " + sqlite::quoteIdent(column) + " = ?" + key.where, params, stop);
  if (!result) return fail(result.error());
  // The row passed oneRow but was gone by the time of the update.
  if (result->changes == 0) return fail(ErrorKind::NotFound, "no row has this key");
  return {};
}

}  // namespace tessaly
