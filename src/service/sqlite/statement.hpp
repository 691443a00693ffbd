// One prepared SQLite statement.
//
// Move-only; the statement is finalised when the object is destroyed, on
// every way out. It must not outlive the Connection that prepared it (a Rows
// or a Lease owner keeps both in the right order). Not thread-safe: one
// statement belongs to the thread that holds its connection's lease.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "service/sqlite/value.hpp"
#include "util/error.hpp"

struct sqlite3_stmt;

namespace tessaly::sqlite {

class Statement {
 public:
  Statement() = default;  // an empty statement: see empty()
  explicit Statement(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // True when the prepared text held no statement (only blanks or comments).
  // An empty statement binds nothing, steps to "done" at once and has no columns.
  bool empty() const { return stmt_ == nullptr; }

  // Binds `value` to the 1-based parameter `index1` by its kind (see value.hpp).
  Status bind(int index1, const Value& value);
  // Binds text (not copied: it must stay valid until the next step() or
  // reset()), or NULL, without building a Value: for loops that insert many
  // rows with one statement.
  Status bindTextView(int index1, std::string_view text);
  Status bindNull(int index1);
  // Makes the statement ready to run again, keeping its bindings.
  void reset();
  // Binds params[i] to parameter i+1. The count must equal the statement's
  // parameter count: a missing value would otherwise silently bind as NULL.
  Status bindAll(const std::vector<Value>& params);

  // Runs to the next row: true when a row is ready, false when the statement
  // is done. A failure carries the engine's message ("database is locked",
  // "interrupted"); an interruption has ErrorKind::Interrupted.
  [[nodiscard]] Result<bool> step();

  // The statement may change the file: it is not read-only as the engine
  // judges it, or it opens a transaction that takes the write lock at once
  // (BEGIN IMMEDIATE / EXCLUSIVE). An empty statement changes nothing.
  bool writes() const;
  // The statement is an EXPLAIN QUERY PLAN: stepping it yields the plan and
  // runs nothing.
  bool isQueryPlan() const;
  // The statement is an EXPLAIN of either form: it describes a statement
  // and runs nothing.
  bool explains() const;

  int columnCount() const;
  std::string_view columnName(int index0) const;
  const char* columnDecltype(int index0) const;  // null for expressions
  // Accessors for the current row; cheap enough to call per cell. The views
  // stay valid until the next step() or until another accessor converts the
  // same cell to a different kind.
  ColumnType columnType(int index0) const;
  int64_t columnInt(int index0) const;
  double columnDouble(int index0) const;
  std::string_view columnText(int index0) const;
  std::string_view columnBlob(int index0) const;
  // The cell as an owned Value of its storage class.
  Value columnValue(int index0) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace tessaly::sqlite
