// What a write changed, as the engine's session extension records it, and
// the undoing and redoing of such a record.
//
// A ChangeSession watches one leased connection from its creation: every row
// inserted, updated or deleted in a table of the main database that has a
// PRIMARY KEY goes into its change set (the engine of this release cannot
// record a table without one, nor one with generated columns; such tables
// are listed in touched() but leave nothing in the change set). Changes of
// structure are never recorded.
// A change set is an opaque byte string: readChangeset() opens it for
// display, invertChangeset() turns it into its undo, and applyChangeset()
// plays it on a connection, all or nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/sqlite/connection.hpp"
#include "service/sqlite/value.hpp"
#include "util/error.hpp"

struct sqlite3_session;

namespace tessaly::sqlite {

class ChangeSession {
 public:
  // Starts recording the changes `conn` makes from now on, in every table of
  // "main". `conn` must outlive the session. Fails with the engine's error.
  [[nodiscard]] static Result<ChangeSession> start(Connection& conn);

  ChangeSession(ChangeSession&& other) noexcept;
  ChangeSession& operator=(ChangeSession&&) = delete;
  ChangeSession(const ChangeSession&) = delete;
  ChangeSession& operator=(const ChangeSession&) = delete;
  ~ChangeSession();

  // The change set of everything recorded so far (the net effect per row;
  // empty when nothing recordable changed). Reads the rows' current values
  // on the connection, so call it before the connection's transaction ends
  // to keep the record and the write together.
  [[nodiscard]] Result<std::string> changeset();

  // Every table a row change reached, recordable or not.
  const std::set<std::string>& touched() const { return state_->touched; }
  // The tables of touched() left out as the engine cannot record them
  // (generated columns); tables without a PRIMARY KEY are not among them.
  const std::set<std::string>& unrecordable() const { return state_->unrecordable; }

 private:
  struct State {
    std::set<std::string> touched;
    std::set<std::string> generated;  // tables with generated columns, read at the start
    std::set<std::string> unrecordable;
  };
  ChangeSession(sqlite3_session* session, std::unique_ptr<State> state) noexcept
      : session_(session), state_(std::move(state)) {}

  sqlite3_session* session_ = nullptr;
  std::unique_ptr<State> state_;  // stable address for the engine's table callback
};

enum class RowOp { Insert, Update, Delete };

// One row of a change set. `before` holds the row as it was (empty for an
// insert), `after` as it became (empty for a delete). For an update, a
// column the update left alone is absent (nullopt) in both, except the
// primary key columns, which are present in `before`.
struct ChangedRow {
  std::string table;
  RowOp op = RowOp::Insert;
  std::vector<bool> primaryKey;  // per column
  std::vector<std::optional<Value>> before;
  std::vector<std::optional<Value>> after;
};

// The rows of a change set in its order. Fails (InvalidInput) on bytes that
// are not a change set.
[[nodiscard]] Result<std::vector<ChangedRow>> readChangeset(std::string_view changeset);

// How many rows a change set holds, and their tables in order of first
// appearance, without copying any value.
struct ChangesetSummary {
  int64_t rows = 0;
  std::vector<std::string> tables;
};
[[nodiscard]] Result<ChangesetSummary> summarizeChangeset(std::string_view changeset);

// The change set that undoes `changeset`.
[[nodiscard]] Result<std::string> invertChangeset(std::string_view changeset);

// Why a row of a change set could not be played.
enum class ConflictKind {
  Changed,     // the row is there with other values than the change set expects
  Missing,     // the row the change set updates or deletes is gone
  Exists,      // the row the change set inserts is already there
  Constraint,  // playing the row broke a constraint (UNIQUE, NOT NULL, CHECK)
  ForeignKey,  // playing the set left foreign keys broken
  Structure,   // the table is gone, or its columns or key are no longer those recorded
};

struct ApplyConflict {
  std::string table;
  ConflictKind kind = ConflictKind::Changed;
  // Column values, by position; nullopt where unknown. `expected` is the row
  // as the change set expects to find it, `current` the row as the file has it.
  std::vector<std::optional<Value>> expected;
  std::vector<std::optional<Value>> current;
};

// Plays `changeset` on `conn`, which must be inside a transaction: each row
// either applies as recorded or is a conflict. Nothing is decided here about
// the transaction: on a non-empty result the caller rolls it back, which
// makes the play all or nothing. The engine's errors (a lock, a missing
// table) fail the call.
[[nodiscard]] Result<std::vector<ApplyConflict>> applyChangeset(Connection& conn, std::string_view changeset);

}  // namespace tessaly::sqlite
