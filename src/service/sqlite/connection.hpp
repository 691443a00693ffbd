// One SQLite connection (sqlite3*), owned and closed by this object.
//
// Connections come from a Database's pool through a Lease; the lease holder
// is the only thread using the connection until the lease ends. Statements
// prepared here must be destroyed before the connection goes back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/sqlite/statement.hpp"
#include "util/error.hpp"

struct sqlite3;

namespace tessaly::sqlite {

class Interrupter;

// What a completed statement (or script) changed.
struct ExecResult {
  int64_t changes = 0;       // rows changed by the latest INSERT, UPDATE or DELETE (sqlite3_changes64)
  int64_t lastInsertId = 0;  // the connection's last inserted row id
};

class Connection {
 public:
  // Opens `path` read-write, creating the file when missing; the name is a
  // plain file name, never a URI. No busy time-out is set, so a write that
  // meets another connection's lock fails at once with "database is locked".
  // Nothing persistent (journal mode, page size, ...) is changed.
  static Result<std::unique_ptr<Connection>> open(const std::string& path);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares the first statement of `sql`. When `tailOffset` is given it
  // receives the offset just past that statement, so a caller can run a
  // multi-statement text one statement after another. Text holding only
  // blanks or comments gives an empty Statement (see Statement::empty()).
  [[nodiscard]] Result<Statement> prepare(std::string_view sql, size_t* tailOffset = nullptr);

  // Runs every statement of `sql` in turn, each to completion, without
  // parameters; rows are discarded. Stops at the first failure (statements
  // before it keep their effect) or when the lease is interrupted. The result
  // is read after the last statement.
  [[nodiscard]] Result<ExecResult> execScript(std::string_view sql);

  int64_t changes() const;
  int64_t totalChanges() const;
  int64_t lastInsertRowId() const;
  // A transaction is open (the connection is not in autocommit mode).
  bool inTransaction() const;

  sqlite3* raw() const { return db_; }

 private:
  friend class Database;
  friend class Lease;
  explicit Connection(sqlite3* db) : db_(db) {}
  static int onProgress(void* self);

  sqlite3* db_;
  uint64_t generation_ = 0;             // the pool generation this connection was opened in
  Interrupter* interrupter_ = nullptr;  // the current lease's, while leased
};

}  // namespace tessaly::sqlite
