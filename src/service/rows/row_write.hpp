// One row edit or delete inside a transaction: the statement the single-row
// endpoints and the batch share, and the check that it meets the row the
// user saw. A write may carry `expected`, the values the user saw (for an
// update, of the columns it changes; for a delete, of the row as shown):
// when the file now holds other values, nothing is written and the edit
// fails with EDIT_CONFLICT, listing for each column what the user saw, what
// the file holds and what the user wanted.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "service/history/change_recorder.hpp"
#include "service/rows/row_filters.hpp"
#include "service/sqlite/connection.hpp"
#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

// An update when `data` has members, else a delete.
struct RowEdit {
  boost::json::object data;
  WhereFragment key;
  std::optional<boost::json::object> expected;
  // A view written through its INSTEAD OF triggers: the engine counts no
  // changes there, so the rows the key meets are counted first.
  bool throughTriggers = false;
};

// One column whose value moved under the user's edit.
struct EditConflict {
  std::string column;
  boost::json::value saw;     // as the user sent it
  std::string now;            // the file's value, as JSON text (the listing's form, stored text for dates)
  boost::json::value wanted;  // the user's new value; null for a delete
};

struct EditFailure {
  Error error;
  std::vector<EditConflict> conflicts;  // only for EDIT_CONFLICT
};

// Reads the optional "expected" member of a write body: nullopt when absent,
// InvalidInput when it is not an object or names a column `columns` lacks.
[[nodiscard]] Result<std::optional<boost::json::object>> readExpected(const boost::json::object& body,
                                                                      const std::vector<TableInfo>& columns);

// Runs `edit` on `conn`, which the caller holds in a transaction under the
// file's write gate: first the check of `expected` (a key that meets no row
// passes it: the statement then changes nothing), then the UPDATE or DELETE.
// The rows it changed.
[[nodiscard]] std::expected<int64_t, EditFailure> runRowEdit(sqlite::Connection& conn, const std::string& table,
                                                             const RowEdit& edit);

// The single-row PUT and DELETE: runRowEdit in a transaction of its own
// under the file's write gate (waiting up to Database::kWriteWait or until
// `stop` says to give up), recorded to `recording` as an "update" or a
// "delete". The rows it changed (0 when the key meets no row).
[[nodiscard]] std::expected<int64_t, EditFailure> writeRow(sqlite::Database& db, const std::string& table,
                                                           const RowEdit& edit, const std::function<bool()>& stop,
                                                           const Recording& recording = {});

}  // namespace tessaly
