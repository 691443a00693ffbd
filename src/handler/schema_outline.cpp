// DBHandler::GetSchemaOutline: the whole schema as the overview and the
// editor's completion need it, in one answer.
#include "service/schema/schema_outline.hpp"
#include "handler/db_handler.hpp"
#include "handler/failure.hpp"
#include "http/json_response.hpp"
#include "util/log.hpp"

namespace tessaly {

void DBHandler::GetSchemaOutline(http::Request& r, http::ResponseWriter& w) {
  auto db = getDB(r, w);
  if (!db) return;
  // Only the exact text "true" turns the keys on. The flag goes to schemaOutline and also guards
  // the writing below, so without it "primaryKey" and "foreignKeys" are absent rather than empty.
  bool keys = r.query("keys") == "true";
  auto outline = schemaOutline(*db, keys);
  // The outline is complete before any JSON is written, so a failure can still be answered with an
  // error status.
  if (!outline) {
    logf("GetSchemaOutline: %v", outline.error());
    answerFailure(w, outline.error(), 500, "Failed to get table schema", "SCHEMA_FAILED");
    return;
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginArray();
    for (const auto& table : *outline) {
      j.beginObject().key("name").string(table.name).key("type").string(table.type).key("columns").beginArray();
      // Columns are bare names here, unlike the objects that GetSchema answers.
      for (const auto& column : table.columns) j.string(column);
      j.endArray().key("indexes").integer(static_cast<int64_t>(table.indexes));
      j.key("triggers").integer(static_cast<int64_t>(table.triggers));
      if (keys) {
        j.key("primaryKey").beginArray();
        for (const auto& column : table.primaryKey) j.string(column);
        j.endArray().key("foreignKeys").beginArray();
        for (const auto& key : table.foreignKeys) {
          j.beginObject();
          // This writes members only, so the object around them has to be opened and closed here.
          writeForeignKeyMembers(j, key);
          j.endObject();
        }
        j.endArray();
      }
      j.endObject();
    }
    j.endArray();
  });
}

}  // namespace tessaly
