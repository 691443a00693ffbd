// Several row edits and deletes of one table as one change: a paste of a
// range, "clear to NULL", the deletion of selected rows. Each item is checked
// as the single-row PUT and DELETE check theirs; then all run in one
// transaction under the file's write gate, recorded as one change, and any
// item that fails, or finds no row, rolls every item back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "service/caches/schema_cache.hpp"
#include "service/files/database_manager.hpp"
#include "service/history/change_recorder.hpp"
#include "service/rows/row_filters.hpp"
#include "service/rows/row_write.hpp"
#include "util/error.hpp"

namespace tessaly {

// The most items (updates and deletes together) one batch may hold.
inline constexpr size_t kMaxBatchItems = 10'000;

// One item: an update when `data` has members, else a delete.
using BatchItem = RowEdit;

struct RowBatch {
  std::vector<BatchItem> updates;
  std::vector<BatchItem> deletes;
};

// Which item failed: its list ("updates" or "deletes") and its index there.
struct BatchPlace {
  std::string list;
  size_t index = 0;
  std::string text() const { return list + "[" + std::to_string(index) + "]"; }
};

// A refused or failed batch: the error as the single-row endpoints word it,
// and the item it belongs to (none for a fault of the whole batch).
struct BatchFailure {
  Error error;
  std::optional<BatchPlace> place;
  std::vector<EditConflict> conflicts;  // for EDIT_CONFLICT: the item's moved columns
};

struct BatchCounts {
  int64_t updated = 0;
  int64_t deleted = 0;
};

// The batch `body` asks for ({"updates": [{"data", "filters"}…], "deletes":
// [{"filters"}…]}, each item with an optional "expected", see row_write.hpp)
// on a table of that shape (a key may name the row id, see buildWhereFilters). Refusals are InvalidInput with
// the single-row endpoints' messages and codes ("data is required",
// READ_ONLY_COLUMNS, NO_ROW_KEY…), or BATCH_EMPTY / BATCH_TOO_LARGE /
// INVALID_BODY for the batch as a whole.
[[nodiscard]] std::expected<RowBatch, BatchFailure> readRowBatch(const boost::json::object& body,
                                                                 const TableColumns& shape);

// Runs the batch (updates first, then deletes) in one transaction under the
// write gate of `db` (waiting up to Database::kWriteWait or until `stop`
// says to give up), recorded to `recording` as one change: "update" or
// "delete" when the batch holds only that, else "batch". An item whose key
// matches no row fails with Constraint "No row matches the key"
// (ROW_NOT_FOUND), one whose row moved from its "expected" with
// EDIT_CONFLICT; the failing item's error keeps its kind.
[[nodiscard]] std::expected<BatchCounts, BatchFailure> applyRowBatch(sqlite::Database& db, const std::string& table,
                                                                     const RowBatch& batch,
                                                                     const std::function<bool()>& stop,
                                                                     const Recording& recording = {});

}  // namespace tessaly
