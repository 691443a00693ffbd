/*
 * Runs writes to a user's database file and records in the ChangeLog what they changed. Row
 * changes run in one transaction watched by a change session: the session yields a change set,
 * describeRecorded() builds an entry from it, and the entry is added as pending before COMMIT and
 * settled after. Changes of structure go through StructureRecord, which adds a pending record and
 * copies the file beforehand. CommandRecorder combines both for a console command whose statements
 * commit one by one. reconcilePending() resolves records left pending and has to run before a new
 * pending one is added.
 */
#include "service/history/change_recorder.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace tessaly {
namespace {

int64_t recordedAtMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Status runRecorderSql(sqlite::Connection& conn, std::string_view sql) {
  auto done = conn.execScript(sql);
  if (!done) return fail(done.error());
  return {};
}

// SQLite raises schema_version whenever the schema changes, so comparing a value read before some
// statements with one read after tells whether they altered it.
Result<int64_t> recorderSchemaVersion(sqlite::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA schema_version");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row ? stmt->columnInt(0) : 0;
}

// A new entry: when, by whom and what kind of change.
ChangeEntry entryFor(const Recording& recording, const ChangeNote& note) {
  ChangeEntry entry;
  entry.at = recordedAtMs();
  entry.uid = recording.uid;
  entry.name = recording.name;
  entry.kind = note.kind;
  entry.sql = note.sql;
  entry.target = note.target;
  return entry;
}

// Tables of `touched` without a PRIMARY KEY: the engine records none of their changes.
Result<std::vector<std::string>> keylessTouchedTables(sqlite::Connection& conn, const std::set<std::string>& touched) {
  std::vector<std::string> out;
  for (const auto& table : touched) {
    auto stmt = conn.prepare("SELECT count(*) FROM pragma_table_info(?) WHERE pk > 0");
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind(1, sqlite::Value{table}); !bound) return fail(bound.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row && stmt->columnInt(0) == 0) out.push_back(table);
  }
  return out;
}

// The entry for what `session` recorded; nullopt when nothing changed at all.
Result<std::optional<ChangeEntry>> describeRecorded(sqlite::Connection& conn, sqlite::ChangeSession& session,
                                                    const Recording& recording, const ChangeNote& note, bool structure,
                                                    std::string& changeset) {
  auto bytes = session.changeset();
  if (!bytes) return fail(bytes.error());
  changeset = std::move(*bytes);
  auto keyless = keylessTouchedTables(conn, session.touched());
  if (!keyless) return fail(keyless.error());
  for (const auto& table : session.unrecordable()) keyless->push_back(table);
  // A table can be both touched without a key and reported by unrecordable(); sorting first lets
  // unique() leave one mention of it.
  std::sort(keyless->begin(), keyless->end());
  keyless->erase(std::unique(keyless->begin(), keyless->end()), keyless->end());
  // An empty change set alone does not mean that nothing happened: rows of a table without a key
  // may have changed, or the schema. Either still deserves an entry.
  if (changeset.empty() && keyless->empty() && !structure) return std::optional<ChangeEntry>();
  ChangeEntry entry = entryFor(recording, note);
  entry.structure = structure;
  entry.unrecorded = std::move(*keyless);
  if (!changeset.empty()) {
    auto summary = sqlite::summarizeChangeset(changeset);
    if (!summary) return fail(summary.error());
    entry.rows = summary->rows;
    entry.tables = std::move(summary->tables);
  }
  return std::optional<ChangeEntry>(std::move(entry));
}

}  // namespace

Result<int64_t> recordedTransaction(sqlite::Connection& conn, const std::string& path, const Recording& recording,
                                    const ChangeNote& note, const std::function<Status()>& body) {
  std::string file = recording ? ChangeLog::fileKey(path) : std::string();
  if (recording) {
    // This has to come before BEGIN, because the reconciliation opens and rolls back transactions
    // of its own on the same connection.
    if (auto settled = reconcilePending(conn, *recording.log, file); !settled) return fail(settled.error());
  }
  // IMMEDIATE takes SQLite's write lock at once, so a competing writer shows up here and not
  // halfway through the body.
  if (auto begun = runRecorderSql(conn, "BEGIN IMMEDIATE"); !begun) return fail(begun.error());
  int64_t id = 0;
  // The session lives inside this lambda, so it is gone before COMMIT or ROLLBACK runs. The
  // record's id goes out through the captured variable, which the code below needs to settle or
  // drop it.
  auto inside = [&]() -> Status {
    std::optional<sqlite::ChangeSession> session;
    int64_t schemaBefore = 0;
    if (recording) {
      auto started = sqlite::ChangeSession::start(conn);
      if (!started) return fail(started.error());
      session.emplace(std::move(*started));
      auto version = recorderSchemaVersion(conn);
      if (!version) return fail(version.error());
      schemaBefore = *version;
    }
    if (auto done = body(); !done) return done;
    if (!session) return {};
    auto schemaAfter = recorderSchemaVersion(conn);
    if (!schemaAfter) return fail(schemaAfter.error());
    std::string changeset;
    auto entry = describeRecorded(conn, *session, recording, note, *schemaAfter != schemaBefore, changeset);
    if (!entry) return fail(entry.error());
    if (!*entry) return {};
    auto added = recording.log->add(file, **entry, changeset, true);
    if (!added) return fail(added.error());
    id = *added;
    return {};
  };
  auto done = inside();
  if (done) done = runRecorderSql(conn, "COMMIT");
  if (!done) {
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail; after
    // others, such as a busy COMMIT, it is still open.
    if (conn.inTransaction()) (void)runRecorderSql(conn, "ROLLBACK");
    // Committed or not, the file is as it was: the record goes too. Should
    // this fail, the pending record is reconciled at the next write.
    if (id != 0) (void)recording.log->drop(id);
    return fail(done.error());
  }
  // The change is in the file. A settle that fails here leaves the record
  // pending, and reconciliation keeps it since the file holds the change.
  if (id != 0) (void)recording.log->settle(id);
  return id;
}

Status recordedChange(sqlite::Database& db, const Recording& recording, const ChangeNote& note,
                      const std::function<bool()>& stop, const std::function<Status(sqlite::Connection&)>& body) {
  // The gate is taken before a connection is borrowed, so a waiting writer does not occupy a
  // connection. On return the lease ends first and the gate opens last.
  auto hold = db.gate().enter(sqlite::WriteGate::Clock::now() + sqlite::Database::kWriteWait, stop);
  if (!hold) return fail(hold.error());
  auto lease = db.acquire();
  if (!lease) return fail(lease.error());
  auto recorded = recordedTransaction(lease->conn(), db.path(), recording, note, [&] { return body(lease->conn()); });
  if (!recorded) return fail(recorded.error());
  return {};
}

Result<sqlite::ExecResult> recordedWrite(sqlite::Database& db, std::string_view sql,
                                         const std::vector<sqlite::Value>& params, const Recording& recording,
                                         const ChangeNote& note, const std::function<bool()>& stop) {
  if (!recording) return db.write(sql, params, stop);
  sqlite::ExecResult result;
  auto recorded = recordedChange(db, recording, note, stop, [&](sqlite::Connection& conn) -> Status {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bindAll(params); !bound) return bound;
    // The statement is stepped to its end, since it may return rows (a RETURNING clause, say);
    // those rows are discarded.
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
    }
    // Both numbers belong to the connection, so they are read before the recorder runs further
    // statements on it.
    result = sqlite::ExecResult{conn.changes(), conn.lastInsertRowId()};
    return {};
  });
  if (!recorded) return fail(recorded.error());
  return result;
}

// The file argument is the key from ChangeLog::fileKey(), which the callers here compute first;
// list() and get() look records up by it.
Status reconcilePending(sqlite::Connection& conn, ChangeLog& log, const std::string& file) {
  auto entries = log.list(file);
  if (!entries) return fail(entries.error());
  // list() gives the newest first, so walking backwards handles the oldest pending record first.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (!it->pending) continue;
    auto full = log.get(file, it->id);
    if (!full) return fail(full.error());
    if (!*full) continue;
    bool holds = false;
    // A pending record without a change set, such as one left by StructureRecord::take(), offers
    // nothing to compare with the file, so holds stays false and the record is dropped.
    if (!(*full)->changeset.empty()) {
      auto inverse = sqlite::invertChangeset((*full)->changeset);
      if (!inverse) return fail(inverse.error());
      // The inverse is played as a trial and rolled back whatever comes of it. If the change set
      // turned 5 into 7, its inverse expects to find 7: a file holding 7 gives no conflict and the
      // record is settled, a file still holding 5 gives one and the record is dropped.
      if (auto begun = runRecorderSql(conn, "BEGIN"); !begun) return fail(begun.error());
      auto conflicts = sqlite::applyChangeset(conn, *inverse);
      (void)runRecorderSql(conn, "ROLLBACK");
      if (!conflicts) return fail(conflicts.error());
      holds = conflicts->empty();
    }
    auto done = holds ? log.settle(it->id) : log.drop(it->id);
    if (!done) return fail(done.error());
  }
  return {};
}

Result<StructureRecord> StructureRecord::take(sqlite::Connection& conn, const std::string& path,
                                              const Recording& recording, const ChangeNote& note,
                                              std::vector<std::string> tables) {
  if (!recording) return StructureRecord(nullptr, 0);
  std::string file = ChangeLog::fileKey(path);
  // Reconciling after the add() below would find the new pending record, see no change set in it
  // and drop it.
  if (auto settled = reconcilePending(conn, *recording.log, file); !settled) return fail(settled.error());
  // The size is pages times page size: with pages of 4096 bytes, 65,536 pages make exactly 256
  // MiB, which still gets a copy.
  auto stmt = conn.prepare("SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  int64_t size = *row ? stmt->columnInt(0) : 0;
  // The query was stepped once and not to its end, so it is released here; otherwise its read
  // would stay open on the connection during the copy.
  stmt = sqlite::Statement();
  ChangeEntry entry = entryFor(recording, note);
  entry.structure = true;
  entry.tables = std::move(tables);
  entry.snapshot = size <= ChangeLog::kMaxSnapshotBytes;
  // The record comes before the copy because its id names the copy's path.
  auto added = recording.log->add(file, entry, "", true);
  if (!added) return fail(added.error());
  // From here on the object owns the pending record: when a return below reports a failure, its
  // destructor drops the record.
  StructureRecord record(recording.log, *added);
  if (entry.snapshot) {
    std::string copy = recording.log->snapshotPath(*added);
    std::filesystem::path folder = std::filesystem::path(copy).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    auto target = sqlite::Connection::open(copy);
    if (!target) return fail(target.error().wrap("keep a copy of the file"));
    if (auto copied = (*target)->copyFrom(conn); !copied) return fail(copied.error().wrap("keep a copy of the file"));
  }
  return record;
}

// After done(), after a move and without a recording the id is 0, and nothing is dropped.
StructureRecord::~StructureRecord() {
  if (log_ && id_ != 0) (void)log_->drop(id_);
}

void StructureRecord::done() {
  if (log_ && id_ != 0) (void)log_->settle(id_);
  // The id is cleared even when settle() failed, so that the destructor cannot drop the record of
  // a change that was committed.
  id_ = 0;
}

Result<CommandRecorder> CommandRecorder::start(sqlite::Connection& conn, Recording recording) {
  auto session = sqlite::ChangeSession::start(conn);
  if (!session) return fail(session.error());
  auto version = recorderSchemaVersion(conn);
  if (!version) return fail(version.error());
  return CommandRecorder(conn, std::move(recording), std::move(*session), *version);
}

Status CommandRecorder::beforeSchemaChange(const std::string& path, const std::string& sql) {
  // Inside the command's own transaction the copy would hold its uncommitted
  // rows; such a change stays one that cannot be undone.
  if (!recording_ || structure_ || conn_->inTransaction()) return {};
  // The rows changed so far are a change of their own, undoable as such.
  if (auto kept = recordRows(path, sql); !kept) return kept;
  // A fresh session starts after the rows so far were recorded, so they do not turn up in a second
  // change set.
  session_.reset();
  auto session = sqlite::ChangeSession::start(*conn_);
  if (!session) return fail(session.error());
  session_.emplace(std::move(*session));
  auto version = recorderSchemaVersion(*conn_);
  if (!version) return fail(version.error());
  // The version just before the change of structure becomes the new baseline that finish()
  // compares with.
  schema_ = *version;
  auto record = StructureRecord::take(*conn_, path, recording_, ChangeNote{"command", sql, std::nullopt}, {});
  if (!record) return fail(record.error());
  structure_.emplace(std::move(*record));
  return {};
}

Status CommandRecorder::finish(const std::string& path, const std::string& sql) {
  if (!recording_) return {};
  if (!structure_) return recordRows(path, sql);
  // Everything from the change of structure on is undone by restoring the
  // copy. Should the schema have stayed as it was (the statement failed),
  // the copy goes with its record.
  auto version = recorderSchemaVersion(*conn_);
  if (!version) return fail(version.error());
  // If the version was 12 before the statement and is 13 now, the record is settled and the
  // reset() below finds nothing to drop. If it is still 12, reset() destroys an unsettled record,
  // which drops it.
  if (*version != schema_) structure_->done();
  structure_.reset();
  return {};
}

Status CommandRecorder::recordRows(const std::string& path, const std::string& sql) {
  auto version = recorderSchemaVersion(*conn_);
  if (!version) return fail(version.error());
  std::string changeset;
  auto entry = describeRecorded(*conn_, *session_, recording_, ChangeNote{"command", sql, std::nullopt},
                                *version != schema_, changeset);
  if (!entry) return fail(entry.error());
  if (!*entry) return {};
  // The command's statements have run by now, so there is no commit to wait for and the record is
  // added as done.
  auto added = recording_.log->add(ChangeLog::fileKey(path), **entry, changeset, false);
  if (!added) return fail(added.error());
  return {};
}

}  // namespace tessaly
