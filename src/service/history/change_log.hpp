// The record of the changes this server made to each database file.
//
// One SQLite file of the server's own ("log.db" in the folder given, beside
// the users' settings) keeps every change set, keyed by the identity of the
// file it changed (its real path, as the write gate keys it), so a change
// made through any database ID of a file lands in that file's history, and
// the history survives a restart. Nothing is ever written to the user's file.
//
// Writing a change is two steps around the user file's commit: add() keeps
// the record as pending before the commit, settle() marks it done after
// (drop() removes it when the commit failed). A record still pending when
// nobody holds the file's write gate was left by a process that died between
// the two steps; ChangeHistory reconciles it with the file (change_history.hpp).
//
// Per file at most kMaxChanges records and kMaxBytes of change sets are
// kept; settle() drops the oldest beyond either bound. A change set larger
// than kMaxBytes on its own is not kept (the record says so: tooBig).
// Snapshots (copies of the whole file before a change of structure) are kept
// in "snapshots/" beside the log, kMaxSnapshots per file; a copy whose record
// is gone or no longer restorable is deleted.
//
// Thread-safe. Every failure is an Error of the log's file ("change log: ...").
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

// What is kept of one change besides its change set.
struct ChangeEntry {
  int64_t id = 0;
  int64_t at = 0;  // milliseconds since 1970-01-01 UTC
  std::string uid;
  std::string name;
  // "insert", "update", "delete" (row edits), "cell" (a cell upload),
  // "command" (a console command), "import", "undo", "redo", "structure"
  // (the schema editor), "restore" (a snapshot put back).
  std::string kind;
  std::vector<std::string> tables;  // tables whose rows changed, recorded
  std::vector<std::string>
      unrecorded;    // tables whose row changes could not be recorded (no PRIMARY KEY, or generated columns)
  int64_t rows = 0;  // rows in the change set
  std::string sql;   // a command's text; "" otherwise
  std::optional<int64_t> target;  // for "undo" and "redo": the change undone or redone
  bool structure = false;         // the change altered the schema, which is never recorded
  bool tooBig = false;            // the change set was above kMaxBytes and is not kept
  bool snapshot = false;          // a copy of the file from before the change is kept (restorable)
  bool pending = false;           // between add() and settle()
  int64_t bytes = 0;              // size of the change set kept
};

class ChangeLog {
 public:
  static constexpr int64_t kMaxChanges = 200;
  static constexpr int64_t kMaxBytes = int64_t{64} * 1024 * 1024;
  // Before a change of structure a copy of a file up to this size is kept;
  // per file the newest kMaxSnapshots copies stay restorable.
  static constexpr int64_t kMaxSnapshotBytes = int64_t{256} * 1024 * 1024;
  static constexpr int64_t kMaxSnapshots = 5;

  // The log in `dir` (created when missing), opened at first use.
  explicit ChangeLog(std::string dir);
  ChangeLog(const ChangeLog&) = delete;
  ChangeLog& operator=(const ChangeLog&) = delete;

  // The key of the file at `path`: its real path, or `path` as given when
  // it cannot be resolved.
  static std::string fileKey(const std::string& path);

  // Keeps `entry` (its id, pending, tooBig and bytes are set here) with its
  // change set for `file`; pending until settle(). The new record's id.
  [[nodiscard]] Result<int64_t> add(const std::string& file, const ChangeEntry& entry, std::string_view changeset,
                                    bool pending);
  // Marks `id` done, then drops the file's oldest records beyond the bounds.
  [[nodiscard]] Status settle(int64_t id);
  [[nodiscard]] Status drop(int64_t id);

  // The file's records, newest first, pending ones included.
  [[nodiscard]] Result<std::vector<ChangeEntry>> list(const std::string& file);
  // One record of the file with its change set; nullopt when the file has no such record.
  struct Full {
    ChangeEntry entry;
    std::string changeset;
  };
  [[nodiscard]] Result<std::optional<Full>> get(const std::string& file, int64_t id);

  // Where the copy of the file kept for record `id` lives.
  std::string snapshotPath(int64_t id) const;

  const std::string& dir() const { return dir_; }

 private:
  Result<std::shared_ptr<sqlite::Database>> db();
  Status trim(const std::string& file);
  Status sweepSnapshots();

  const std::string dir_;
  std::mutex mu_;  // guards db_ and orders the log's writes
  std::shared_ptr<sqlite::Database> db_;
};

}  // namespace tessaly
