// Recording a write as it happens: the services that change a user's file
// (row edits, cell uploads, imports, console commands, undo and redo) run
// their statements through here, under the file's write gate, and the
// change set lands in the ChangeLog with who made it and how.
//
// A write in one transaction (recordedTransaction) keeps its record pending
// in the log before the file's COMMIT and settles it after, so a change
// never exists without its record: a crash in between leaves a pending
// record that reconcilePending() checks against the file at the next write
// or listing. A console command commits each statement on its own (that is
// its contract), so its record (CommandRecorder) is written after its last
// statement, still under the same hold of the gate; a crash in that moment
// loses the record, not the change.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/history/change_log.hpp"
#include "service/sqlite/change_session.hpp"
#include "service/sqlite/connection.hpp"
#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

// Where and as whom a write is recorded. Without a log nothing is recorded
// (the services' own tests, tools).
struct Recording {
  std::shared_ptr<ChangeLog> log;
  std::string uid;
  std::string name;
  explicit operator bool() const { return log != nullptr; }
};

// What kind of write it is; see ChangeEntry.
struct ChangeNote {
  std::string kind;
  std::string sql;
  std::optional<int64_t> target;
};

// Runs `body` on `conn` in one transaction (BEGIN IMMEDIATE ... COMMIT) and
// records what it changed. The caller holds the write gate of the file at
// `path` and `conn` is in autocommit mode. A failure of `body`, of the log
// or of the commit rolls the file back and leaves no record; `body`'s error
// is returned as it is. Without a recording, `body` still runs in the
// transaction. The id of the record, or 0 when nothing was recorded.
[[nodiscard]] Result<int64_t> recordedTransaction(sqlite::Connection& conn, const std::string& path,
                                                  const Recording& recording, const ChangeNote& note,
                                                  const std::function<Status()>& body);

// Waits for the write gate of `db` (up to Database::kWriteWait, or until
// `stop` says to give up), borrows a connection and runs `body` on it through
// recordedTransaction: the frame of every recorded change of rows.
[[nodiscard]] Status recordedChange(sqlite::Database& db, const Recording& recording, const ChangeNote& note,
                                    const std::function<bool()>& stop,
                                    const std::function<Status(sqlite::Connection&)>& body);

// Database::write recorded: waits for the file's write gate (up to
// Database::kWriteWait, or until `stop` says to give up), then runs the one
// statement `sql` with `params` through recordedTransaction. Without a
// recording it is Database::write itself.
[[nodiscard]] Result<sqlite::ExecResult> recordedWrite(sqlite::Database& db, std::string_view sql,
                                                       const std::vector<sqlite::Value>& params,
                                                       const Recording& recording, const ChangeNote& note,
                                                       const std::function<bool()>& stop);

// Settles or drops the pending records of the file at `path`: a record
// whose change the file holds (its inverse plays without a conflict) is
// kept, any other goes. The caller holds the file's write gate; `conn` is in
// autocommit mode and is left so.
[[nodiscard]] Status reconcilePending(sqlite::Connection& conn, ChangeLog& log, const std::string& path);

// The record of a change of structure (the schema editor, an import that
// creates a table, a restore), which no change set can undo: with a copy of
// the whole file from before it when the file is at most
// ChangeLog::kMaxSnapshotBytes ("Restore this version"), else without one.
// take() before the change, under the gate, with `conn` in autocommit mode;
// done() once it committed. Destroyed before done(), the record and its copy
// go. Without a recording nothing is kept.
class StructureRecord {
 public:
  [[nodiscard]] static Result<StructureRecord> take(sqlite::Connection& conn, const std::string& path,
                                                    const Recording& recording, const ChangeNote& note,
                                                    std::vector<std::string> tables);
  StructureRecord(StructureRecord&& other) noexcept : log_(std::move(other.log_)), id_(std::exchange(other.id_, 0)) {}
  StructureRecord& operator=(StructureRecord&&) = delete;
  StructureRecord(const StructureRecord&) = delete;
  StructureRecord& operator=(const StructureRecord&) = delete;
  ~StructureRecord();
  void done();
  int64_t id() const { return id_; }

 private:
  StructureRecord(std::shared_ptr<ChangeLog> log, int64_t id) : log_(std::move(log)), id_(id) {}
  std::shared_ptr<ChangeLog> log_;
  int64_t id_ = 0;  // 0: nothing to settle or drop
};

// The recording of a console command: start() before its first statement,
// finish() after its last, on the same connection and under the gate.
// Before a statement that changes the schema, beforeSchemaChange() records
// the rows changed so far and keeps a copy of the file (StructureRecord), so
// the rest of the command can be undone by restoring that copy.
class CommandRecorder {
 public:
  [[nodiscard]] static Result<CommandRecorder> start(sqlite::Connection& conn, Recording recording);
  [[nodiscard]] Status beforeSchemaChange(const std::string& path, const std::string& sql);
  // Records what the command changed, when it changed anything (rows, or
  // the schema: restorable when a copy was kept before, else a change that
  // cannot be undone).
  [[nodiscard]] Status finish(const std::string& path, const std::string& sql);

 private:
  CommandRecorder(sqlite::Connection& conn, Recording recording, sqlite::ChangeSession session, int64_t schema)
      : conn_(&conn), recording_(std::move(recording)), session_(std::move(session)), schema_(schema) {}
  [[nodiscard]] Status recordRows(const std::string& path, const std::string& sql);
  sqlite::Connection* conn_;
  Recording recording_;
  std::optional<sqlite::ChangeSession> session_;
  int64_t schema_;
  std::optional<StructureRecord> structure_;
};

}  // namespace tessaly
