/*
 * Stores change records in an SQLite database, with copies of whole files in a snapshots directory
 * beside it. A record can be added as pending and later settled or dropped; settling it, or adding
 * it as already final, trims that file's history and sweeps copies no record claims. The mutex
 * covers opening the database and all writes, while list and get hold it just to obtain the handle
 * and then read without it.
 */
#include "service/history/change_log.hpp"

#include <stdlib.h>

#include <filesystem>
#include <set>

#include <boost/json/parse.hpp>

#include "json/writer.hpp"
#include "util/files.hpp"

namespace tessaly {
namespace {

// A write-ahead log: one sync per record instead of three, and a reader of
// the history never waits for a record being written.
constexpr const char* kChangeLogSchema =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE IF NOT EXISTS change ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, file TEXT NOT NULL, at INTEGER NOT NULL,"
    " uid TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, tables TEXT NOT NULL,"
    " unrecorded TEXT NOT NULL, rows INTEGER NOT NULL, sql TEXT NOT NULL, target INTEGER,"
    " structure INTEGER NOT NULL, too_big INTEGER NOT NULL, snapshot INTEGER NOT NULL, pending INTEGER NOT NULL,"
    " changeset BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS change_file ON change(file, id);";

// readChangeEntry reads these by position, 0 to 14, and get appends the change set as column 15,
// so a column added here shifts all three. The length stands in for the change set, which lets a
// list show sizes without carrying the data.
constexpr const char* kChangeLogColumns =
    "id, at, uid, name, kind, tables, unrecorded, rows, sql, target, structure, too_big, pending, "
    "length(changeset), snapshot";

// A JSON array keeps names apart whatever characters they contain, where a plain separator could
// also occur inside a name. No names gives [], which satisfies the NOT NULL columns.
std::string encodeChangeNames(const std::vector<std::string>& names) {
  std::string out;
  json::JsonWriter j(out);
  j.beginArray();
  for (const auto& name : names) j.string(name);
  j.endArray();
  return out;
}

// Text that does not parse as an array gives an empty list, and elements that are not strings are
// skipped; neither is reported as an error.
std::vector<std::string> decodeChangeNames(std::string_view text) {
  std::vector<std::string> out;
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec || !value.is_array()) return out;
  for (const auto& item : value.as_array()) {
    if (item.is_string()) out.emplace_back(item.as_string());
  }
  return out;
}

ChangeEntry readChangeEntry(const sqlite::Statement& s) {
  ChangeEntry e;
  e.id = s.columnInt(0);
  e.at = s.columnInt(1);
  e.uid = s.columnText(2);
  e.name = s.columnText(3);
  e.kind = s.columnText(4);
  e.tables = decodeChangeNames(s.columnText(5));
  e.unrecorded = decodeChangeNames(s.columnText(6));
  e.rows = s.columnInt(7);
  e.sql = s.columnText(8);
  // A record without a target keeps the optional empty instead of turning NULL into the number 0.
  if (s.columnType(9) != sqlite::ColumnType::Null) e.target = s.columnInt(9);
  e.structure = s.columnInt(10) != 0;
  e.tooBig = s.columnInt(11) != 0;
  e.pending = s.columnInt(12) != 0;
  // This is the stored length, so it is 0 for a change set that was too big to keep, whatever its
  // real size was.
  e.bytes = s.columnInt(13);
  e.snapshot = s.columnInt(14) != 0;
  return e;
}

Error changeLogError(const Error& e) { return e.wrap("change log"); }

}  // namespace

ChangeLog::ChangeLog(std::string dir) : dir_(std::move(dir)) {}

std::string ChangeLog::fileKey(const std::string& path) {
  // Resolving links and relative parts gives one file the same key by whichever path it was
  // opened. When the path cannot be resolved, for instance because the file does not exist, the
  // path itself serves as the key. The buffer is allocated by realpath and must be freed here.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string key(real);
  ::free(real);
  return key;
}

// Opens the log on first use. Callers must hold mu_, since db_ is tested and set here without
// locking.
Result<std::shared_ptr<sqlite::Database>> ChangeLog::db() {
  if (db_) return db_;
  if (!makeDirs(dir_, 0700)) return fail(ErrorKind::Internal, "change log: cannot create " + dir_);
  auto opened = sqlite::Database::open(dir_ + "/log.db");
  if (!opened) return fail(changeLogError(opened.error()));
  auto lease = (*opened)->acquire();
  if (!lease) return fail(changeLogError(lease.error()));
  if (auto made = (*lease)->execScript(kChangeLogSchema); !made) return fail(changeLogError(made.error()));
  // Set last, once the schema is in place: after a failure at any earlier step db_ stays empty and
  // the next call tries again from the start.
  db_ = *opened;
  return db_;
}

// The id, pending, tooBig and bytes members of `entry` are not used: the id comes from the insert,
// pending from the argument, and the other two follow from the change set.
Result<int64_t> ChangeLog::add(const std::string& file, const ChangeEntry& entry, std::string_view changeset,
                               bool pending) {
  std::lock_guard lock(mu_);
  auto log = db();
  if (!log) return fail(log.error());
  // A change set of exactly kMaxBytes is still kept. A larger one is replaced by an empty blob,
  // but its record is written all the same, so the change appears in the history without being
  // playable.
  bool tooBig = static_cast<int64_t>(changeset.size()) > kMaxBytes;
  // The values are bound by position and must follow the column list of the INSERT below, which
  // differs from the order of kChangeLogColumns.
  std::vector<sqlite::Value> params{file,
                                    entry.at,
                                    entry.uid,
                                    entry.name,
                                    entry.kind,
                                    encodeChangeNames(entry.tables),
                                    encodeChangeNames(entry.unrecorded),
                                    entry.rows,
                                    entry.sql,
                                    entry.target ? sqlite::Value{*entry.target} : sqlite::Value{},
                                    int64_t{entry.structure},
                                    int64_t{tooBig},
                                    int64_t{pending},
                                    sqlite::Blob{tooBig ? std::string() : std::string(changeset)},
                                    int64_t{entry.snapshot}};
  auto added = (*log)->exec(
      "INSERT INTO change (file, at, uid, name, kind, tables, unrecorded, rows, sql, target, structure, too_big,"
      " pending, changeset, snapshot) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      params);
  if (!added) return fail(changeLogError(added.error()));
  int64_t id = added->lastInsertId;
  // A pending record leaves the trimming to settle, so older records are not given up for a change
  // that may yet be dropped.
  if (!pending) {
    if (auto trimmed = trim(file); !trimmed) return fail(trimmed.error());
  }
  return id;
}

Status ChangeLog::settle(int64_t id) {
  std::lock_guard lock(mu_);
  auto log = db();
  if (!log) return fail(log.error());
  std::string key;
  {
    // The file's key is needed for trimming, and the caller has just the id. The inner block ends
    // the query before the UPDATE runs.
    auto file = (*log)->query("SELECT file FROM change WHERE id = ?", {id});
    if (!file) return fail(changeLogError(file.error()));
    auto row = file->next();
    if (!row) return fail(changeLogError(row.error()));
    // Settling a record that is gone counts as success.
    if (!*row) return {};
    key = file->stmt().columnText(0);
  }
  if (auto done = (*log)->exec("UPDATE change SET pending = 0 WHERE id = ?", {id}); !done) {
    return fail(changeLogError(done.error()));
  }
  return trim(key);
}

Status ChangeLog::drop(int64_t id) {
  std::lock_guard lock(mu_);
  auto log = db();
  if (!log) return fail(log.error());
  if (auto done = (*log)->exec("DELETE FROM change WHERE id = ?", {id}); !done)
    return fail(changeLogError(done.error()));
  std::error_code ec;
  // The row goes first, so no record is left claiming a copy that has been deleted. Failing to
  // delete the file, or finding none, is ignored.
  std::filesystem::remove(snapshotPath(id), ec);
  return {};
}

// Keeps the newest records within both bounds, and the newest snapshots
// within theirs; a pending record is never dropped. Copies no record needs
// go (of any file: a drop that failed to delete its copy is made up for).
Status ChangeLog::trim(const std::string& file) {
  // For each record, n is its rank from the newest and total the bytes of it and everything newer.
  // With a limit of 100 and sizes 60, 30 and 20 from the newest, the totals are 60, 90 and 110, so
  // the third goes, as does everything older. Pending records are not deleted but do count towards
  // both. db_ is used directly, so db() must have succeeded under the same lock.
  auto dropped = db_->exec(
      "DELETE FROM change WHERE file = ?1 AND pending = 0 AND id IN (SELECT id FROM (SELECT id,"
      " row_number() OVER (ORDER BY id DESC) AS n, sum(length(changeset)) OVER (ORDER BY id DESC) AS total"
      " FROM change WHERE file = ?1) WHERE n > ?2 OR total > ?3)",
      {file, kMaxChanges, kMaxBytes});
  if (!dropped) return fail(changeLogError(dropped.error()));
  // Records beyond the newest kMaxSnapshots lose their flag, not their place in the history. The
  // sweep that follows deletes their copies because the flag is gone.
  auto aged = db_->exec(
      "UPDATE change SET snapshot = 0 WHERE file = ?1 AND snapshot = 1 AND pending = 0 AND id NOT IN"
      " (SELECT id FROM change WHERE file = ?1 AND snapshot = 1 ORDER BY id DESC LIMIT ?2)",
      {file, kMaxSnapshots});
  if (!aged) return fail(changeLogError(aged.error()));
  return sweepSnapshots();
}

// Any file here that no flagged record claims is deleted, so a copy's record must be in the log
// with its flag set before a sweep can run. Pending records count as claims.
Status ChangeLog::sweepSnapshots() {
  std::set<std::string> kept;
  {
    auto rows = db_->query("SELECT id FROM change WHERE snapshot = 1");
    if (!rows) return fail(changeLogError(rows.error()));
    for (;;) {
      auto row = rows->next();
      if (!row) return fail(changeLogError(row.error()));
      if (!*row) break;
      // The name must match what snapshotPath builds: id 12 claims "12.db".
      kept.insert(std::to_string(rows->stmt().columnInt(0)) + ".db");
    }
  }
  std::error_code ec;
  // If the directory does not exist, the error code makes this an empty range, and there is
  // nothing to sweep.
  for (const auto& item : std::filesystem::directory_iterator(dir_ + "/snapshots", ec)) {
    std::string name = item.path().filename().string();
    if (!kept.contains(name)) std::filesystem::remove(item.path(), ec);
  }
  return {};
}

// Ids are shared by all files and AUTOINCREMENT does not reuse them, so a leftover copy cannot be
// mistaken for that of a newer record.
std::string ChangeLog::snapshotPath(int64_t id) const { return dir_ + "/snapshots/" + std::to_string(id) + ".db"; }

Result<std::vector<ChangeEntry>> ChangeLog::list(const std::string& file) {
  std::shared_ptr<sqlite::Database> log;
  {
    std::lock_guard lock(mu_);
    auto opened = db();
    if (!opened) return fail(opened.error());
    log = *opened;
  }
  // The newest-first order is a promise to describeChanges, which depends on it to tell the latest
  // undo or redo. The local shared pointer keeps the database alive while rows are read outside
  // the mutex.
  auto rows =
      log->query(std::string("SELECT ") + kChangeLogColumns + " FROM change WHERE file = ? ORDER BY id DESC", {file});
  if (!rows) return fail(changeLogError(rows.error()));
  std::vector<ChangeEntry> out;
  for (;;) {
    auto row = rows->next();
    if (!row) return fail(changeLogError(row.error()));
    if (!*row) break;
    out.push_back(readChangeEntry(rows->stmt()));
  }
  return out;
}

Result<std::optional<ChangeLog::Full>> ChangeLog::get(const std::string& file, int64_t id) {
  std::shared_ptr<sqlite::Database> log;
  {
    std::lock_guard lock(mu_);
    auto opened = db();
    if (!opened) return fail(opened.error());
    log = *opened;
  }
  // The file is matched along with the id, so an id belonging to another file gives an empty
  // optional, just like an unknown one.
  auto rows = log->query(
      std::string("SELECT ") + kChangeLogColumns + ", changeset FROM change WHERE file = ? AND id = ?", {file, id});
  if (!rows) return fail(changeLogError(rows.error()));
  auto row = rows->next();
  if (!row) return fail(changeLogError(row.error()));
  if (!*row) return std::optional<Full>();
  // The blob is copied into a string of its own because the statement's buffer does not outlive
  // the query.
  Full full{readChangeEntry(rows->stmt()), std::string(rows->stmt().columnBlob(15))};
  return std::optional<Full>(std::move(full));
}

}  // namespace tessaly
