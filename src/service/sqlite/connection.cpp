#include "service/sqlite/connection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "service/sqlite/engine_error.hpp"
#include "service/sqlite/interrupter.hpp"
#include "service/sqlite/open_check.hpp"
#include "service/sqlite/process.hpp"
#include "service/sqlite/regexp.hpp"
#include "util/lock_wait.hpp"

namespace tessaly::sqlite {
namespace {

// VM instructions between two looks at the lease's interrupt flag: often
// enough to stop any long statement promptly, rare enough to cost nothing.
constexpr int kProgressInterval = 1000;

// What no statement on any connection may do, whoever wrote it and whatever
// the file holds: change the schema's text or the journal behind the engine's
// back (defensive mode), register a tokenizer by its address (a way to run
// code), load a library, or let views, triggers and defaults of an untrusted
// file call functions with side effects. The limits bound what one statement
// may ask of the parser and of the server's memory.
void harden(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, Connection::kMaxAttached);
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, Connection::kMaxExprDepth);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, Connection::kMaxStatementLength);
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  configureProcess();
  if (path.find('\0') != std::string::npos) return fail(ErrorKind::InvalidInput, "file name contains a NUL byte");
  // Belt and braces next to configureProcess(): a relative name that starts
  // with "file:" can never be taken for a URI once it starts with "./".
  std::string name = path.starts_with("file:") ? "./" + path : path;
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error error = engineError(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(error);
  }
  // NOMUTEX: a connection is used by one lease holder at a time; the only
  // cross-thread call is sqlite3_interrupt, which needs no connection mutex.
  std::unique_ptr<Connection> conn(new Connection(db));
  harden(db);
  sqlite3_progress_handler(db, kProgressInterval, &Connection::onProgress, conn.get());
  sqlite3_busy_handler(db, &Connection::onBusy, conn.get());
  registerRegexp(db);
  conn->defaultValueLength_ = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
  return conn;
}

Connection::~Connection() {
  // close_v2 defers the close if a statement is still alive instead of failing.
  sqlite3_close_v2(db_);
}

int Connection::onProgress(void* self) {
  const auto* conn = static_cast<const Connection*>(self);
  return conn->interrupter_ && conn->interrupter_->interrupted() ? 1 : 0;
}

int Connection::onBusy(void* self, int attempt) {
  auto* conn = static_cast<Connection*>(self);
  auto now = std::chrono::steady_clock::now();
  LockWaitBudget* budget = LockWaitBudget::current();
  if (attempt == 0) {
    conn->busySince_ = now;
    // Within a request, the waits of all its statements add up to one budget.
    conn->busyLimit_ = budget ? std::min<std::chrono::nanoseconds>(kBusyWait, budget->remaining()) : kBusyWait;
  }
  if (conn->interrupter_ && conn->interrupter_->interrupted()) return 0;
  if (now - conn->busySince_ >= conn->busyLimit_) return 0;
  // Short sleeps first: most locks (a commit of ours) clear within a millisecond.
  auto pause = std::chrono::microseconds(attempt < 10 ? 200 : 5000);
  std::this_thread::sleep_for(pause);
  if (budget) budget->spend(std::chrono::steady_clock::now() - now);
  return 1;
}

void Connection::capValueLength() { sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kCappedValueLength); }

void Connection::resetLimits() { sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, defaultValueLength_); }

Result<Statement> Connection::prepare(std::string_view sql, size_t* tailOffset) {
  if (sql.size() > static_cast<size_t>(INT_MAX)) return fail(ErrorKind::InvalidInput, "string or blob too big");
  // The engine would end the text at the NUL and run what comes before it.
  if (sql.find('\0') != std::string_view::npos)
    return fail(ErrorKind::InvalidInput, "SQL text or a name in it contains a NUL byte");
  // A length whose last byte is not NUL: the engine copies the whole text
  // before parsing, and judges that length against SQLITE_LIMIT_SQL_LENGTH.
  return compile(sql.data(), static_cast<int>(sql.size()), tailOffset);
}

Result<Statement> Connection::prepareInPlace(const char* text, size_t* tailOffset) {
  // A negative length: the engine parses where the text lies, up to the end
  // of the first statement, and judges that statement's length alone.
  return compile(text, -1, tailOffset);
}

Result<Statement> Connection::compile(const char* text, int length, size_t* tailOffset) {
  if (interrupter_ && interrupter_->interrupted()) return std::unexpected(engineError(nullptr, SQLITE_INTERRUPT));
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  EngineCall call(db_);
  int rc = sqlite3_prepare_v2(db_, text, length, &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(engineError(db_, rc));
  }
  if (tailOffset) *tailOffset = tail ? static_cast<size_t>(tail - text) : static_cast<size_t>(std::max(length, 0));
  return Statement(stmt);
}

Result<ExecResult> Connection::execScript(std::string_view sql, const std::function<Status()>& beforeWrite) {
  // One copy with its NUL, checked once: each statement is then prepared
  // where it lies, so a long script costs each statement once.
  if (sql.find('\0') != std::string_view::npos)
    return fail(ErrorKind::InvalidInput, "SQL text or a name in it contains a NUL byte");
  const std::string text(sql);
  size_t offset = 0;
  while (offset < text.size()) {
    size_t tail = 0;
    auto stmt = prepareInPlace(text.c_str() + offset, &tail);
    if (!stmt) return std::unexpected(stmt.error());
    if (beforeWrite && stmt->writes()) {
      if (auto ready = beforeWrite(); !ready) return std::unexpected(ready.error());
      // What beforeWrite set up may change how the statement compiles: with a
      // change session attached, a DELETE of a whole table visits each row
      // instead of clearing the table unseen.
      stmt = prepareInPlace(text.c_str() + offset, &tail);
      if (!stmt) return std::unexpected(stmt.error());
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
    }
    if (tail == 0) break;  // nothing consumed: only possible for empty text
    offset += tail;
  }
  return ExecResult{changes(), lastInsertRowId()};
}

Status Connection::copyFrom(Connection& source) {
  sqlite3_backup* backup = sqlite3_backup_init(db_, "main", source.db_, "main");
  if (!backup) return std::unexpected(engineError(db_, sqlite3_errcode(db_)));
  int rc = sqlite3_backup_step(backup, -1);  // all pages in one step: one transaction
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return std::unexpected(engineError(nullptr, rc));
  return {};
}

void Connection::checkpoint() { sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); }

void Connection::enforceForeignKeys(bool on) {
  int now = 0;
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FKEY, on ? 1 : 0, &now);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::totalChanges() const { return sqlite3_total_changes64(db_); }
int64_t Connection::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace tessaly::sqlite
