// DBHandler::GetReferences: the rows pointing at one row, counted per
// foreign key in one answer.
#include <map>

#include "handler/db_handler.hpp"
#include "handler/failure.hpp"
#include "http/json_response.hpp"
#include "service/rows/reference_counts.hpp"
#include "util/cancel.hpp"
#include "util/log.hpp"

namespace tessaly {

void DBHandler::GetReferences(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  std::map<std::string, std::string> values;
  for (const auto& [key, value] : r.queryParams()) {
    // A parameter "v.id=7" becomes values["id"] = "7". The prefix keeps these names apart from
    // other parameters, a bare "v." is skipped because no name follows, and for a repeated name
    // the last one met wins.
    if (key.starts_with("v.") && key.size() > 2) values.insert_or_assign(key.substr(2), value);
  }
  // As the listing's counts: stopped when the client leaves.
  CancelScope scope(nullptr, std::nullopt, r.clientGoneProbe);
  // Built on scope, which is declared first and so outlives it.
  QueryWatch watch(scope);
  auto counts = countReferences(*db, *caches_, table, values, watch);
  if (!counts) {
    const Error& e = counts.error();
    logf("GetReferences(%s): %v", table, e);
    // Tested first so that invalid input is answered with its own message and code; other failures
    // go on with the general wording.
    if (e.is(ErrorKind::InvalidInput)) return response::Error(w, 400, e.message(), e.code());
    return answerFailure(w, e, 500, "Failed to count rows", "COUNT_FAILED");
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("referencedBy").beginArray();
    for (const auto& entry : *counts) {
      j.beginObject();
      writeForeignKeyMembers(j, entry.key);
      j.key("count").integer(entry.count).endObject();
    }
    j.endArray().endObject();
  });
}

}  // namespace tessaly
