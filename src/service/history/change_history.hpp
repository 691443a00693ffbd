// The history screens' questions about a file's recorded changes, and undo
// and redo (change_log.hpp keeps the records, change_recorder.hpp writes them).
//
// Undo plays a change's inverse, redo the change again, in one transaction
// under the file's write gate, recorded as changes of their own. Either is
// all or nothing: when any row it would touch is no longer as the change
// left it (another program changed it, or a later change of ours did), the
// file is left alone and the conflicts are the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/history/change_log.hpp"
#include "service/history/change_recorder.hpp"
#include "service/sqlite/change_session.hpp"
#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

// A record as listed: undoable when its change set can be played back now
// (a row change, kept whole, not undone); undone after an undo not followed by a redo.
struct ChangeItem {
  ChangeEntry entry;
  bool undoable = false;
  bool undone = false;
};

struct ChangeFilter {
  std::string table;  // "" for all; else records whose tables (recorded or not) include it
  std::string user;   // "" for all; else records of this user ID
};

// One row of a change as the diff view shows it.
struct RowDiff {
  std::string table;
  sqlite::RowOp op = sqlite::RowOp::Insert;
  std::vector<std::string> columns;  // names as the table has them now; "" past its columns
  std::vector<bool> primaryKey;
  std::vector<bool> changed;  // per column: the value differs between before and after
  std::vector<std::optional<sqlite::Value>> before, after;
};

struct ChangeDetail {
  ChangeItem item;
  std::vector<RowDiff> rows;
};

// The outcome of an undo or redo: the new record, or the conflicts that stopped it.
struct ReplayOutcome {
  int64_t id = 0;
  std::vector<sqlite::ApplyConflict> conflicts;
  std::vector<std::vector<std::string>> conflictColumns;  // per conflict: its table's column names
};

class ChangeHistory {
 public:
  explicit ChangeHistory(std::shared_ptr<ChangeLog> log) : log_(std::move(log)) {}

  // The file's records, newest first, filtered. Pending records left by a
  // process that died are reconciled first when the gate is free at once;
  // those still pending (a write in progress) are not listed.
  [[nodiscard]] Result<std::vector<ChangeItem>> list(sqlite::Database& db, const ChangeFilter& filter);

  // One record with its rows. NotFound (CHANGE_NOT_FOUND) for an id the file has not.
  [[nodiscard]] Result<ChangeDetail> detail(sqlite::Database& db, int64_t id);

  // Undoes or redoes `id` as `who`. Errors: NotFound CHANGE_NOT_FOUND;
  // InvalidInput CHANGE_NOT_UNDOABLE (an undo or redo record, a change of
  // structure, a change set not kept), CHANGE_ALREADY_UNDONE, CHANGE_NOT_UNDONE;
  // the gate's and the engine's errors. Conflicts are an outcome, not an error.
  [[nodiscard]] Result<ReplayOutcome> undo(sqlite::Database& db, int64_t id, const Recording& who,
                                           const std::function<bool()>& stop);
  [[nodiscard]] Result<ReplayOutcome> redo(sqlite::Database& db, int64_t id, const Recording& who,
                                           const std::function<bool()>& stop);

  // Puts back the copy of the file kept before change `id` (a change of
  // structure), through the engine's backup under the write gate like a
  // replacing upload; recorded as a "restore" with a copy of the file as it
  // was, so the restore can be restored in turn. The new record's id.
  // Errors: NotFound CHANGE_NOT_FOUND; InvalidInput CHANGE_NOT_RESTORABLE (no
  // copy kept); the gate's and the engine's errors.
  [[nodiscard]] Result<int64_t> restore(sqlite::Database& db, int64_t id, const Recording& who,
                                        const std::function<bool()>& stop);

  const std::shared_ptr<ChangeLog>& log() const { return log_; }

 private:
  // A change of the file, held for acting on: the file's write gate, a
  // connection, and the change's listing (pending records settled first).
  struct HeldChange {
    sqlite::WriteGate::Hold hold;
    sqlite::Lease lease;
    ChangeItem item;
  };
  Result<HeldChange> holdChange(sqlite::Database& db, int64_t id, const std::function<bool()>& stop);
  Result<ReplayOutcome> replay(sqlite::Database& db, int64_t id, bool undo, const Recording& who,
                               const std::function<bool()>& stop);
  std::shared_ptr<ChangeLog> log_;
};

// The listed form of `entries` (newest first): undone and undoable worked out
// from the undo and redo records among them.
std::vector<ChangeItem> describeChanges(const std::vector<ChangeEntry>& entries);

}  // namespace tessaly
