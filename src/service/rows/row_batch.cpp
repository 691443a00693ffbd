/*
 * Checks a batch of row updates and deletes, then applies it as one recorded change. readRowBatch
 * turns the whole body into BatchItems before applyRowBatch is given anything to run, so a
 * malformed last item is refused before the first edit. applyRowBatch runs the items one by one on
 * the connection recordedChange hands it, and stops at the first failure. Both report the list and
 * index of the item at fault when the failure belongs to one.
 */
#include "service/rows/row_batch.hpp"

#include "json/reader.hpp"
#include "service/rows/foreign_key_failure.hpp"
#include "service/rows/table_rows.hpp"
#include "service/sqlite/quote.hpp"

namespace tessaly {
namespace {

// Without a place the refusal concerns the body as a whole.
std::unexpected<BatchFailure> refuse(std::string message, std::string_view code,
                                     std::optional<BatchPlace> place = std::nullopt) {
  return std::unexpected(BatchFailure{Error(ErrorKind::InvalidInput, std::move(message), code), std::move(place)});
}

// The array member `name` (any letter case): absent or null is empty.
std::optional<boost::json::array> arrayMember(const boost::json::object& body, std::string_view name) {
  const auto* member = json::findMember(body, name);
  if (!member || member->is_null()) return boost::json::array{};
  // No value means the wrong kind, which the caller refuses; an empty array only means there is
  // nothing of this sort to do.
  if (!member->is_array()) return std::nullopt;
  return member->get_array();
}

// An item's object member `name`: absent or null is empty, another kind is an error.
std::optional<boost::json::object> objectMember(const boost::json::value& item, std::string_view name) {
  if (!item.is_object()) return std::nullopt;
  const auto* member = json::findMember(item.get_object(), name);
  if (!member || member->is_null()) return boost::json::object{};
  if (!member->is_object()) return std::nullopt;
  return member->get_object();
}

// Reads one list; `updates` says whether its items carry data.
std::optional<BatchFailure> readItems(const boost::json::array& items, bool updates, const TableColumns& shape,
                                      std::vector<BatchItem>& out) {
  const auto& columns = shape.columns;
  const char* list = updates ? "updates" : "deletes";
  for (size_t i = 0; i < items.size(); ++i) {
    // The index counts from 0 within its own list, so the third update is "updates", 2.
    BatchPlace place{list, i};
    auto filters = objectMember(items[i], "filters");
    // A delete gets an empty object, which explainForeignKeyFailure later takes as the sign of a
    // delete.
    std::optional<boost::json::object> data = updates ? objectMember(items[i], "data") : boost::json::object{};
    if (!filters || !data) return refuse("Invalid request body", "INVALID_BODY", place).error();
    if (updates) {
      // Absent, null and {} all arrive here as empty data, while a value such as 5 was already
      // refused above as an invalid body.
      if (data->empty()) return refuse("data is required", "DATA_REQUIRED", place).error();
      if (auto ok = checkRowData(*data, columns); !ok) return BatchFailure{ok.error(), place};
    }
    WhereFragment key = buildWhereFilters(*filters, columns, shape.rowid);
    if (key.refused) return BatchFailure{*key.refused, place};
    // Without a clause nothing would tie the edit to a row, so an item with no usable filter must
    // not get through.
    if (key.sql.empty()) return refuse("No valid filters provided", "NO_ROW_KEY", place).error();
    auto expected = items[i].is_object() ? readExpected(items[i].get_object(), columns)
                                         : Result<std::optional<boost::json::object>>(std::nullopt);
    if (!expected) return BatchFailure{expected.error(), place};
    out.push_back(BatchItem{std::move(*data), std::move(key), std::move(*expected), shape.view});
  }
  return std::nullopt;
}

}  // namespace

std::expected<RowBatch, BatchFailure> readRowBatch(const boost::json::object& body, const TableColumns& shape) {
  auto updates = arrayMember(body, "updates");
  auto deletes = arrayMember(body, "deletes");
  if (!updates || !deletes) return refuse("Invalid request body", "INVALID_BODY");
  // The limit applies to both lists together.
  size_t count = updates->size() + deletes->size();
  if (count == 0) return refuse("Nothing to change: updates and deletes are empty", "BATCH_EMPTY");
  if (count > kMaxBatchItems) {
    return refuse(
        "Too many rows in one batch: " + std::to_string(count) + " (at most " + std::to_string(kMaxBatchItems) + ")",
        "BATCH_TOO_LARGE");
  }
  RowBatch batch;
  // Updates are read first, so when both lists hold a bad item the one in updates is reported.
  if (auto failed = readItems(*updates, true, shape, batch.updates)) return std::unexpected(std::move(*failed));
  if (auto failed = readItems(*deletes, false, shape, batch.deletes)) return std::unexpected(std::move(*failed));
  return batch;
}

std::expected<BatchCounts, BatchFailure> applyRowBatch(sqlite::Database& db, const std::string& table,
                                                       const RowBatch& batch, const std::function<bool()>& stop,
                                                       const Recording& recording) {
  // Only updates gives "update", only deletes gives "delete", and a mix gives "batch";
  // readRowBatch has already refused a body with neither.
  const char* kind = batch.deletes.empty() ? "update" : batch.updates.empty() ? "delete" : "batch";
  BatchCounts counts;
  std::optional<BatchPlace> failedAt;
  std::vector<EditConflict> conflicts;
  // Runs one list in order. It shares failedAt and conflicts with the code after recordedChange,
  // which builds the failure from them.
  auto runList = [&](sqlite::Connection& conn, const std::vector<BatchItem>& items, const char* list,
                     int64_t& counted) -> Status {
    for (size_t i = 0; i < items.size(); ++i) {
      // Set before the edit runs, so that any error from it is already tied to this item.
      failedAt = BatchPlace{list, i};
      auto done = runRowEdit(conn, table, items[i]);
      if (!done) {
        // A Status carries only the Error, so the conflicts have to leave by the shared variable.
        conflicts = std::move(done.error().conflicts);
        return std::unexpected(std::move(done.error().error));
      }
      // A row deleted or re-keyed since the client read it: the rest of the
      // range would land beside a gap, so nothing is applied.
      if (*done == 0) return fail(ErrorKind::Constraint, "No row matches the key", "ROW_NOT_FOUND");
      counted += *done;
    }
    return {};
  };
  // A failure before the first item (the gate, a connection) concerns the whole batch: no place.
  auto recorded =
      recordedChange(db, recording, ChangeNote{kind, "", std::nullopt}, stop, [&](sqlite::Connection& conn) -> Status {
        // Updates go first, so one batch can point rows at another parent and then delete the
        // parent they left.
        if (auto done = runList(conn, batch.updates, "updates", counts.updated); !done) return done;
        if (auto done = runList(conn, batch.deletes, "deletes", counts.deleted); !done) return done;
        // All items went through, so an error that recordedChange raises after this point must not
        // be blamed on the last one.
        failedAt.reset();
        return {};
      });
  if (!recorded) {
    // Named after the item that broke a foreign key, when one did.
    Error error = recorded.error();
    if (failedAt) {
      // The names must match those passed to runList, since they decide which list the index
      // refers to.
      const auto& items = failedAt->list == "updates" ? batch.updates : batch.deletes;
      // Errors other than a foreign key refusal come back unchanged.
      error = explainForeignKeyFailure(db, table, items[failedAt->index].data, error);
    }
    return std::unexpected(BatchFailure{std::move(error), failedAt, std::move(conflicts)});
  }
  // Reached only on success, so counts from a batch that stopped halfway are never returned.
  return counts;
}

}  // namespace tessaly
