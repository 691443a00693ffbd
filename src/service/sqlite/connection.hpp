// One SQLite connection (sqlite3*), owned and closed by this object.
//
// Connections come from a Database's pool through a Lease; the lease holder
// is the only thread using the connection until the lease ends. Statements
// prepared here must be destroyed before the connection goes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  // The longest one statement waits for a lock; a request's LockWaitBudget
  // (util/lock_wait.hpp) bounds the waits of all its statements together.
  static constexpr std::chrono::milliseconds kBusyWait{5000};
  // The longest text or blob a statement may build once capValueLength() is
  // on: bounds the memory and the time of a single function call, which
  // no interrupt can stop.
  static constexpr int kCappedValueLength = 64 * 1024 * 1024;
  // Limits set on every connection (see harden() in connection.cpp).
  static constexpr int kMaxAttached = 4;
  static constexpr int kMaxExprDepth = 500;
  static constexpr int kMaxStatementLength = 100 * 1024 * 1024;

  // Opens `path` read-write, creating the file when missing; the name is a
  // plain file name, never a URI. A statement that meets a lock held by
  // another connection (another program's, or a reader of ours) waits for it
  // up to kBusyWait, cut short when the lease is interrupted, then fails with
  // ErrorKind::Busy "database is locked". Nothing persistent (journal mode,
  // page size, ...) is changed. The connection is hardened against what a
  // statement or the file itself could make of it (harden() in the .cpp).
  static Result<std::unique_ptr<Connection>> open(const std::string& path);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares the first statement of `sql`. When `tailOffset` is given it
  // receives the offset just past that statement, so a caller can run a
  // multi-statement text one statement after another. Text holding only
  // blanks or comments gives an empty Statement (see Statement::empty()).
  [[nodiscard]] Result<Statement> prepare(std::string_view sql, size_t* tailOffset = nullptr);

  // Prepares the first statement of `text`, which ends at its first NUL
  // byte, as prepare() does but in place: the engine reads that statement's
  // bytes and no further, copies nothing, and SQLITE_LIMIT_SQL_LENGTH judges
  // that statement alone, so a caller stepping through a script of any size
  // pays for each statement once. Nothing looks for a NUL byte: one inside
  // the text ends it there for the engine, so a caller whose text may hold
  // one must refuse it first. `text` must stay alive and unchanged until the
  // call returns; the Statement keeps its own copy of its SQL.
  [[nodiscard]] Result<Statement> prepareInPlace(const char* text, size_t* tailOffset = nullptr);

  // Runs every statement of `sql` in turn, each to completion, without
  // parameters; rows are discarded. Stops at the first failure (statements
  // before it keep their effect) or when the lease is interrupted. The result
  // is read after the last statement. `beforeWrite` (may be null) runs before
  // each statement that may change the file (Statement::writes), which is
  // then compiled again (so it sees a change session beforeWrite started);
  // its failure stops the script there.
  [[nodiscard]] Result<ExecResult> execScript(std::string_view sql,
                                              const std::function<Status()>& beforeWrite = nullptr);

  // Limits the texts and blobs that statements build or read to
  // kCappedValueLength bytes ("string or blob too big", ErrorKind::TooBig),
  // for statements written by users. Lasts until the lease ends.
  void capValueLength();

  // Replaces this connection's database with the content of `source`'s,
  // through the engine's backup: one transaction of this file, so readers
  // (and other programs) see the old content or the new, never a mixture,
  // and the file keeps its journal mode. Fails with ErrorKind::Busy when a
  // lock held elsewhere did not clear within kBusyWait.
  [[nodiscard]] Status copyFrom(Connection& source);

  // Moves a write-ahead log's content into the file and empties the log
  // (best effort: readers may keep part of it). Nothing for other journal modes.
  void checkpoint();

  // Whether the engine enforces foreign keys (and runs their ON DELETE and
  // ON UPDATE actions) for the statements that follow. The engine keeps the
  // state of an open transaction's start; the pool applies the file's
  // setting when it lends a connection, which is never inside one.
  void enforceForeignKeys(bool on);

  // The connection ran statements written by a user: it may hold state they
  // left (attached files, temporary objects, settings), so its pool closes it
  // instead of lending it again.
  void markUsedByUser() { usedByUser_ = true; }
  bool usedByUser() const { return usedByUser_; }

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
  // prepare() and prepareInPlace(): `length` as sqlite3_prepare_v2 takes it.
  Result<Statement> compile(const char* text, int length, size_t* tailOffset);
  static int onProgress(void* self);
  static int onBusy(void* self, int attempt);
  void resetLimits();

  sqlite3* db_;
  Interrupter* interrupter_ = nullptr;  // the current lease's, while leased
  int defaultValueLength_ = 0;
  bool usedByUser_ = false;
  std::chrono::steady_clock::time_point busySince_;
  std::chrono::nanoseconds busyLimit_{kBusyWait};
};

}  // namespace tessaly::sqlite
