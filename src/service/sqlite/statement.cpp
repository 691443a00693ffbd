/*
 * Carries one prepared statement through its life: parameters are bound, step() moves through the
 * rows, the column accessors read the current row, and reset() allows another run. Members that
 * bind, step or classify check for an empty statement first, while the cell accessors pass stmt_
 * straight to SQLite, so call those only after step() has returned true. Engine failures become
 * errors built from the connection handle and the result code.
 */
#include "service/sqlite/statement.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "service/sqlite/engine_error.hpp"
#include "service/sqlite/open_check.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace tessaly::sqlite {

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check, assigning a statement to itself would finalise it and leave a dangling
  // pointer.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::bindTextView(int index1, std::string_view text) {
  if (!stmt_) return fail(ErrorKind::InvalidInput, format("bind parameter %d: statement is empty", index1));
  // An empty view may hold a null pointer, which SQLite would bind as NULL, so a pointer to empty
  // text takes its place. SQLITE_STATIC makes SQLite keep the caller's pointer instead of a copy.
  int rc = sqlite3_bind_text64(stmt_, index1, text.empty() ? "" : text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK)
    return std::unexpected(engineError(sqlite3_db_handle(stmt_), rc).wrap(format("bind parameter %d", index1)));
  return {};
}

Status Statement::bindNull(int index1) {
  if (!stmt_) return fail(ErrorKind::InvalidInput, format("bind parameter %d: statement is empty", index1));
  int rc = sqlite3_bind_null(stmt_, index1);
  if (rc != SQLITE_OK)
    return std::unexpected(engineError(sqlite3_db_handle(stmt_), rc).wrap(format("bind parameter %d", index1)));
  return {};
}

// A statement that has been stepped must pass through here before it is bound again; SQLite
// refuses to bind on a running one with SQLITE_MISUSE.
void Statement::reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

Status Statement::bind(int index1, const Value& value) {
  if (!stmt_) return fail(ErrorKind::InvalidInput, format("bind parameter %d: statement is empty", index1));
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(stmt_, index1);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt_, index1, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt_, index1, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // data() is never null, so an empty string binds as empty TEXT, not NULL.
          return sqlite3_bind_text64(stmt_, index1, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          // As with text, an empty Blob stays a zero-length BLOB. SQLITE_TRANSIENT makes SQLite
          // copy at once, so `value` need not outlive the call.
          return sqlite3_bind_blob64(stmt_, index1, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
        }
      },
      value);
  if (rc != SQLITE_OK)
    return std::unexpected(engineError(sqlite3_db_handle(stmt_), rc).wrap(format("bind parameter %d", index1)));
  return {};
}

Status Statement::bindAll(const std::vector<Value>& params) {
  // SQLite reports the largest parameter index, so a statement that uses only ?3 expects three
  // values. An empty statement accepts only an empty list.
  int expected = stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0;
  if (static_cast<size_t>(expected) != params.size()) {
    return fail(ErrorKind::InvalidInput, format("sql: expected %d arguments, got %d", expected, params.size()));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (auto st = bind(static_cast<int>(i + 1), params[i]); !st) return st;
  }
  return {};
}

// SQLite answers 0 for an ordinary statement, 1 for EXPLAIN and 2 for EXPLAIN QUERY PLAN.
bool Statement::isQueryPlan() const { return stmt_ && sqlite3_stmt_isexplain(stmt_) == 2; }

bool Statement::explains() const { return stmt_ && sqlite3_stmt_isexplain(stmt_) != 0; }

bool Statement::writes() const {
  if (!stmt_) return false;
  if (!sqlite3_stmt_readonly(stmt_)) return true;
  // Reached only for statements the engine calls read-only. "begin immediate" counts as a write
  // here; a plain "BEGIN" does not, since it takes no lock yet.
  std::string text = asciiUpper(trimSpace(sqlite3_sql(stmt_)));
  return text.starts_with("BEGIN") &&
         (text.find("IMMEDIATE") != std::string::npos || text.find("EXCLUSIVE") != std::string::npos);
}

Result<bool> Statement::step() {
  if (!stmt_) return false;
  EngineCall call(sqlite3_db_handle(stmt_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(engineError(sqlite3_db_handle(stmt_), rc));
}

int Statement::columnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string_view Statement::columnName(int index0) const {
  // SQLite gives null for an index out of range or when memory runs out. The view points into the
  // statement's memory and must not outlive it.
  const char* name = sqlite3_column_name(stmt_, index0);
  return name ? std::string_view(name) : std::string_view();
}

const char* Statement::columnDecltype(int index0) const { return sqlite3_column_decltype(stmt_, index0); }

// Ask for the type before reading the cell as another kind: SQLite leaves the type undefined after
// a conversion. columnValue() keeps to this order.
ColumnType Statement::columnType(int index0) const {
  switch (sqlite3_column_type(stmt_, index0)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

int64_t Statement::columnInt(int index0) const { return sqlite3_column_int64(stmt_, index0); }

double Statement::columnDouble(int index0) const { return sqlite3_column_double(stmt_, index0); }

std::string_view Statement::columnText(int index0) const {
  // The pointer first, then the length: that order makes the length describe
  // the converted text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index0));
  // A NULL cell and an empty text both come out as an empty view; columnType() tells them apart.
  if (!text) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index0))};
}

std::string_view Statement::columnBlob(int index0) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, index0));
  // SQLite returns null for a zero-length BLOB too, not just for NULL.
  if (!bytes) return {};
  return {bytes, static_cast<size_t>(sqlite3_column_bytes(stmt_, index0))};
}

Value Statement::columnValue(int index0) const {
  switch (columnType(index0)) {
    case ColumnType::Integer: return columnInt(index0);
    case ColumnType::Float: return columnDouble(index0);
    case ColumnType::Text: return std::string(columnText(index0));
    case ColumnType::Blob: return Blob{std::string(columnBlob(index0))};
    case ColumnType::Null: break;
  }
  return std::monostate{};
}

}  // namespace tessaly::sqlite
