// DBHandler: several row edits and deletes of one table as one change.
#include "service/rows/row_batch.hpp"
#include "handler/db_handler.hpp"
#include "handler/failure.hpp"
#include "http/error_codes.hpp"
#include "http/json_response.hpp"
#include "json/reader.hpp"
#include "util/log.hpp"

namespace tessaly {
namespace {

// {"error", "code", "item": "updates[3]"}: the single-row endpoints' answer
// plus the item it concerns, when it concerns one.
void answerBatchFailure(http::ResponseWriter& w, const BatchFailure& failure) {
  const Error& e = failure.error;
  int status = statusFor(e.kind(), 500);
  std::string message = e.message();
  std::string_view code = e.code();
  // Invalid input keeps its own message, as it already says what is wrong with the batch. A
  // failure without a place gets the update wording.
  if (!e.is(ErrorKind::InvalidInput)) {
    // Worded as the single-row endpoints word a failed write.
    bool deleting = failure.place && failure.place->list == "deletes";
    message = std::string(deleting ? "Failed to delete rows: " : "Failed to update rows: ") + message;
    if (code.empty()) code = deleting ? "DELETE_FAILED" : "UPDATE_FAILED";
  }
  // The last resort of three: the error's own code, then DELETE_FAILED or UPDATE_FAILED, then one
  // derived from the status. Only invalid input without a code gets this far.
  if (code.empty()) code = http::errorCodeForStatus(status);
  if (e.is(ErrorKind::Busy)) w.header().set("Retry-After", kRetryAfterSeconds);
  response::JSON(w, status, [&](json::JsonWriter& j) {
    j.beginObject().key("error").string(message).key("code").string(code);
    // "item" and "conflicts" are left out when there is nothing to report, so a client must not
    // expect them in each failure.
    if (failure.place) j.key("item").string(failure.place->text());
    if (!failure.conflicts.empty()) {
      j.key("conflicts");
      writeConflicts(j, failure.conflicts);
    }
    j.endObject();
  });
}

}  // namespace

void DBHandler::BatchRows(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  auto body = json::parseObjectBody(r.body);
  if (!body) return response::Error(w, 400, "Invalid request body", "INVALID_BODY");
  auto shape = caches_->schemas.table(*db, table);
  if (!shape) {
    logf("Batch schema(%s): %v", table, shape.error());
    return answerFailure(w, shape.error(), 500, "Failed to get table schema", "SCHEMA_FAILED");
  }
  // A table that does not exist shows up as a shape without columns, not as an error, hence the
  // separate 404.
  if ((*shape)->columns.empty()) return response::Error(w, 404, "No such table: " + table, "NOT_FOUND");
  // The whole batch is read against the table's shape before the database is written to, so a
  // malformed last item is refused with no row changed.
  auto batch = readRowBatch(*body, **shape);
  if (!batch) return answerBatchFailure(w, batch.error());
  auto counts = applyRowBatch(*db, table, *batch, r.clientGoneProbe, recording(r));
  if (!counts) {
    // Only failures while applying are logged; a batch refused while being read is answered
    // without a log line.
    logf("Batch(%s): %v", table, counts.error().error);
    return answerBatchFailure(w, counts.error());
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("updated").integer(counts->updated).key("deleted").integer(counts->deleted).endObject();
  });
}

}  // namespace tessaly
