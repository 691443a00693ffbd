/*
 * Lists a file's recorded changes, shows one change row by row, plays changes back and restores
 * kept copies. Whether a change counts as undone is worked out by describeChanges from the undo
 * and redo records around it each time the log is read. Undo and redo meet in replay, which like
 * restore starts with holdChange, so a change is judged and acted on under one hold of the write
 * gate. Listing takes the gate just long enough to settle leftovers, and the detail view reads
 * without it.
 */
#include "service/history/change_history.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

namespace tessaly {
namespace {

bool isReplayKind(const ChangeEntry& e) { return e.kind == "undo" || e.kind == "redo"; }

Result<std::vector<std::string>> historyColumnNames(sqlite::Database& db, const std::string& table) {
  auto rows = db.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
  if (!rows) return fail(rows.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = rows->next();
    if (!row) return fail(row.error());
    if (!*row) break;
    names.emplace_back(rows->stmt().columnText(0));
  }
  return names;
}

// Column names for each table of `tables`, padded with "" to `widths`.
class HistoryColumnNames {
 public:
  explicit HistoryColumnNames(sqlite::Database& db) : db_(db) {}
  // The result can be longer than `width` but never shorter: with 3 columns in the table and a
  // width of 5, two "" follow the names; with 5 columns and a width of 3, all 5 names come back.
  // Padding is done on a copy, so the cached names stay as the table has them.
  Result<std::vector<std::string>> of(const std::string& table, size_t width) {
    auto it = known_.find(table);
    if (it == known_.end()) {
      auto names = historyColumnNames(db_, table);
      if (!names) return fail(names.error());
      it = known_.emplace(table, std::move(*names)).first;
    }
    std::vector<std::string> out = it->second;
    out.resize(std::max(out.size(), width));
    return out;
  }

 private:
  sqlite::Database& db_;
  std::map<std::string, std::vector<std::string>> known_;
};

// The whole list is described even for one id, because the item's undone state depends on other
// records. Pending entries are found too; the callers turn them away.
std::optional<ChangeItem> findChangeItem(const std::vector<ChangeEntry>& entries, int64_t id) {
  auto items = describeChanges(entries);
  for (auto& item : items) {
    if (item.entry.id == id) return std::move(item);
  }
  return std::nullopt;
}

Error changeNotFound() {
  return Error(ErrorKind::NotFound, "no change with this id in the file's history", "CHANGE_NOT_FOUND");
}

}  // namespace

std::vector<ChangeItem> describeChanges(const std::vector<ChangeEntry>& entries) {
  std::map<int64_t, bool> undone;
  // Entries come newest first, so walking them backwards lets the latest replay overwrite earlier
  // ones. If 6 undoes 5 and 7 redoes 5, undone[5] becomes true, then false, and change 5 can be
  // undone again. A pending replay does not count yet.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!it->pending && isReplayKind(*it) && it->target) undone[*it->target] = it->kind == "undo";
  }
  std::vector<ChangeItem> items;
  items.reserve(entries.size());
  for (const auto& e : entries) {
    ChangeItem item{e};
    auto found = undone.find(e.id);
    item.undone = found != undone.end() && found->second;
    // A change that also reached tables it could not record would be undone
    // only in part: it is not offered.
    item.undoable = !isReplayKind(e) && !e.pending && !e.structure && !e.tooBig && e.unrecorded.empty() &&
                    e.bytes > 0 && !item.undone;
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::vector<ChangeItem>> ChangeHistory::list(sqlite::Database& db, const ChangeFilter& filter) {
  std::string file = ChangeLog::fileKey(db.path());
  // Records a dead process left pending are settled when no write runs now;
  // a write in progress keeps its own pending record out of the list.
  if (auto hold = db.gate().enter(sqlite::WriteGate::Clock::now()); hold) {
    auto lease = db.acquire();
    if (!lease) return fail(lease.error());
    // Settling needs the gate: a record still pending while nobody else writes cannot belong to a
    // running write. The gate is released at the end of this block, before the log is read.
    if (auto settled = reconcilePending(lease->conn(), *log_, file); !settled) return fail(settled.error());
  }
  auto entries = log_->list(file);
  if (!entries) return fail(entries.error());
  std::vector<ChangeItem> out;
  // Filtering comes after describing, since the filters may hide the very record that decides the
  // state. If one user's change 5 was undone by another user's record 6, a list of the first
  // user's changes must still show 5 as undone.
  for (auto& item : describeChanges(*entries)) {
    const ChangeEntry& e = item.entry;
    if (e.pending) continue;
    if (!filter.user.empty() && e.uid != filter.user) continue;
    if (!filter.table.empty() && std::find(e.tables.begin(), e.tables.end(), filter.table) == e.tables.end() &&
        std::find(e.unrecorded.begin(), e.unrecorded.end(), filter.table) == e.unrecorded.end()) {
      continue;
    }
    out.push_back(std::move(item));
  }
  return out;
}

Result<ChangeDetail> ChangeHistory::detail(sqlite::Database& db, int64_t id) {
  std::string file = ChangeLog::fileKey(db.path());
  auto entries = log_->list(file);
  if (!entries) return fail(entries.error());
  auto item = findChangeItem(*entries, id);
  if (!item || item->entry.pending) return fail(changeNotFound());
  auto full = log_->get(file, id);
  if (!full) return fail(full.error());
  // No gate is held here, so the record can be trimmed from the log between the two reads; that
  // ends as not found as well.
  if (!*full) return fail(changeNotFound());
  ChangeDetail detail{std::move(*item), {}};
  // Changes stored without a change set, such as those over the size limit, are answered with
  // their listing and no rows.
  if ((*full)->changeset.empty()) return detail;
  auto rows = sqlite::readChangeset((*full)->changeset);
  if (!rows) return fail(rows.error());
  HistoryColumnNames names(db);
  for (auto& row : *rows) {
    RowDiff diff;
    // The key flags hold one entry per column of the recorded row, which makes their count the
    // width for everything below. Both this and the name lookup must come before the row's members
    // are moved out.
    size_t width = row.primaryKey.size();
    auto columns = names.of(row.table, width);
    if (!columns) return fail(columns.error());
    diff.columns = std::move(*columns);
    diff.table = std::move(row.table);
    diff.op = row.op;
    diff.primaryKey = std::move(row.primaryKey);
    diff.before = std::move(row.before);
    diff.after = std::move(row.after);
    // A side with fewer values is filled up with empty optionals, so the loop can index both sides
    // by column.
    diff.before.resize(width);
    diff.after.resize(width);
    diff.changed.resize(width);
    for (size_t c = 0; c < width; ++c) {
      switch (diff.op) {
        case sqlite::RowOp::Update:
          // An update's after side has no value for a column it left alone. With before {1, "a"}
          // and after {none, "b"}, the result is {false, true}; comparing alone would mark the
          // first column as changed too.
          diff.changed[c] = diff.after[c].has_value() && diff.after[c] != diff.before[c];
          break;
        default: diff.changed[c] = true; break;
      }
    }
    detail.rows.push_back(std::move(diff));
  }
  return detail;
}

Result<ReplayOutcome> ChangeHistory::undo(sqlite::Database& db, int64_t id, const Recording& who,
                                          const std::function<bool()>& stop) {
  return replay(db, id, true, who, stop);
}

Result<ReplayOutcome> ChangeHistory::redo(sqlite::Database& db, int64_t id, const Recording& who,
                                          const std::function<bool()>& stop) {
  return replay(db, id, false, who, stop);
}

// The order is gate, connection, settling, reading. Because the log is read with the gate already
// held, the undone state returned here stays true for as long as the caller keeps the HeldChange.
// The wait for the gate ends at kWriteWait.
Result<ChangeHistory::HeldChange> ChangeHistory::holdChange(sqlite::Database& db, int64_t id,
                                                            const std::function<bool()>& stop) {
  std::string file = ChangeLog::fileKey(db.path());
  auto hold = db.gate().enter(sqlite::WriteGate::Clock::now() + sqlite::Database::kWriteWait, stop);
  if (!hold) return fail(hold.error());
  auto lease = db.acquire();
  if (!lease) return fail(lease.error());
  if (auto settled = reconcilePending(lease->conn(), *log_, file); !settled) return fail(settled.error());
  auto entries = log_->list(file);
  if (!entries) return fail(entries.error());
  auto item = findChangeItem(*entries, id);
  if (!item || item->entry.pending) return fail(changeNotFound());
  // Members are destroyed in reverse order, so the lease goes before the gate hold.
  return HeldChange{std::move(*hold), std::move(*lease), std::move(*item)};
}

Result<ReplayOutcome> ChangeHistory::replay(sqlite::Database& db, int64_t id, bool undo, const Recording& who,
                                            const std::function<bool()>& stop) {
  auto held = holdChange(db, id, stop);
  if (!held) return fail(held.error());
  std::string file = ChangeLog::fileKey(db.path());
  sqlite::Connection& conn = held->lease.conn();
  const ChangeItem* item = &held->item;
  const ChangeEntry& e = item->entry;
  // The item's undoable flag cannot stand in for this test: it is false for a change already
  // undone, which is exactly what a redo needs. The direction is checked separately below.
  if (isReplayKind(e) || e.structure || e.tooBig || !e.unrecorded.empty() || e.bytes == 0) {
    return fail(ErrorKind::InvalidInput, "this change cannot be undone or redone", "CHANGE_NOT_UNDOABLE");
  }
  if (undo && item->undone)
    return fail(ErrorKind::InvalidInput, "this change is already undone", "CHANGE_ALREADY_UNDONE");
  if (!undo && !item->undone) return fail(ErrorKind::InvalidInput, "this change is not undone", "CHANGE_NOT_UNDONE");
  auto full = log_->get(file, id);
  if (!full) return fail(full.error());
  if (!*full) return fail(changeNotFound());
  std::string changeset = std::move((*full)->changeset);
  if (undo) {
    // The log keeps the change as it was made, which is what redo applies. For undo it is
    // inverted: inserts become deletes, deletes become inserts, and updates swap their old and new
    // values.
    auto inverse = sqlite::invertChangeset(changeset);
    if (!inverse) return fail(inverse.error());
    changeset = std::move(*inverse);
  }

  ReplayOutcome outcome;
  // The kind written here must stay one that isReplayKind knows, or describeChanges would not
  // count the new record. A conflict is returned as a failure so that the transaction is not
  // committed, while the conflicts themselves leave through the captured outcome.
  auto recorded =
      recordedTransaction(conn, db.path(), who, ChangeNote{undo ? "undo" : "redo", "", id}, [&]() -> Status {
        auto conflicts = sqlite::applyChangeset(conn, changeset);
        if (!conflicts) return fail(conflicts.error());
        if (conflicts->empty()) return {};
        outcome.conflicts = std::move(*conflicts);
        return fail(ErrorKind::InvalidInput, "rows changed since", "CHANGE_CONFLICT");
      });
  // This has to be tested before `recorded`, which also holds an error after a conflict. The
  // outcome's id then stays 0.
  if (!outcome.conflicts.empty()) {
    for (const auto& conflict : outcome.conflicts) {
      auto names = historyColumnNames(db, conflict.table);
      // Failing to read a table's names gives that conflict an empty list, which keeps
      // conflictColumns in step with conflicts by index.
      outcome.conflictColumns.push_back(names ? std::move(*names) : std::vector<std::string>());
    }
    return outcome;
  }
  if (!recorded) return fail(recorded.error());
  outcome.id = *recorded;
  return outcome;
}

Result<int64_t> ChangeHistory::restore(sqlite::Database& db, int64_t id, const Recording& who,
                                       const std::function<bool()>& stop) {
  auto held = holdChange(db, id, stop);
  if (!held) return fail(held.error());
  sqlite::Connection& conn = held->lease.conn();
  const ChangeItem* item = &held->item;
  std::string copy = log_->snapshotPath(id);
  std::error_code ec;
  // Both the record's flag and the file on disk are needed. An error while looking at the path
  // counts as no copy.
  if (!item->entry.snapshot || !std::filesystem::is_regular_file(copy, ec)) {
    return fail(ErrorKind::InvalidInput, "no copy of the file is kept for this change", "CHANGE_NOT_RESTORABLE");
  }
  // The record is taken before the content is replaced, since its copy must show the file as it
  // was. done() is reached once the replacement has succeeded; a failure returns without it.
  auto record = StructureRecord::take(conn, db.path(), who, ChangeNote{"restore", "", id}, item->entry.tables);
  if (!record) return fail(record.error());
  if (auto replaced = db.replaceContent(copy); !replaced) return fail(replaced.error());
  int64_t made = record->id();
  record->done();
  return made;
}

}  // namespace tessaly
