// DBHandler: the bytes of one cell, read as a download and written from an
// uploaded file.
//
// A cell is addressed by ?column=<name>&key=<JSON object of key columns>,
// the same key object the row update takes as "filters".
#include <algorithm>

#include "handler/db_handler.hpp"
#include "handler/failure.hpp"
#include "http/json_response.hpp"
#include "json/reader.hpp"
#include "service/caches/schema_cache.hpp"
#include "service/rows/blob_cells.hpp"
#include "service/rows/media_type.hpp"
#include "service/rows/row_filters.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

// The row key and column of the request, checked against the table's
// columns; writes the refusal and returns false when they do not fit.
bool cellAddress(http::Request& r, http::ResponseWriter& w, SchemaCache& schemas, sqlite::Database& db,
                 const std::string& table, bool forWriting, std::string& column, CellKey& key) {
  column = r.query("column");
  if (column.empty()) {
    response::Error(w, 400, "column is required", "COLUMN_REQUIRED");
    return false;
  }
  auto keyObject = json::parseObjectBody(r.query("key"));
  if (!keyObject || keyObject->empty()) {
    response::Error(w, 400, "key must be a JSON object of key columns", "INVALID_KEY");
    return false;
  }
  auto shape = schemas.table(db, table);
  if (!shape) {
    answerFailure(w, shape.error(), 500, "Failed to get table schema", "SCHEMA_FAILED");
    return false;
  }
  const auto& schema = (*shape)->columns;
  auto it = std::find_if(schema.begin(), schema.end(), [&](const TableInfo& c) { return c.Name == column; });
  if (it == schema.end()) {
    response::Error(w, 404, "Column not found: " + column, "NOT_FOUND");
    return false;
  }
  if (forWriting && !(it->Writable && !it->Generated && it->Hidden == 0)) {
    response::Error(w, 400, "Attempted to write read-only columns: " + column, "READ_ONLY_COLUMNS");
    return false;
  }
  WhereFragment where = buildWhereFilters(*keyObject, schema, (*shape)->rowid);
  if (where.refused) {
    response::Error(w, 400, where.refused->message(), where.refused->code());
    return false;
  }
  if (where.sql.empty()) {
    response::Error(w, 400, "No valid filters provided", "NO_ROW_KEY");
    return false;
  }
  if (where.unbindable) {
    answerFailure(w, *where.unbindable, 400, "Invalid key", "INVALID_KEY");
    return false;
  }
  key.where = std::move(where.sql);
  key.params = std::move(where.params);
  return true;
}

// The usual file name extension of a media type, "" when none is known.
std::string_view extensionFor(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"image/png", ".png"},
      {"image/jpeg", ".jpg"},
      {"image/gif", ".gif"},
      {"image/webp", ".webp"},
      {"image/bmp", ".bmp"},
      {"image/svg+xml", ".svg"},
      {"image/x-icon", ".ico"},
      {"application/pdf", ".pdf"},
      {"application/zip", ".zip"},
      {"application/gzip", ".gz"},
      {"text/plain", ".txt"},
      {"application/json", ".json"},
      {"audio/mpeg", ".mp3"},
      {"video/mp4", ".mp4"},
      {"application/x-sqlite3", ".sqlite"},
      {"application/vnd.sqlite3", ".sqlite"},
  };
  for (auto [name, ext] : kKnown) {
    if (name == type) return ext;
  }
  return "";
}

}  // namespace

void DBHandler::GetCell(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  std::string column;
  CellKey key;
  if (!cellAddress(r, w, caches_->schemas, *db, table, false, column, key)) return;
  auto cell = readCell(*db, table, column, key);
  if (!cell) {
    logf("GetCell(%s.%s): %v", table, column, cell.error());
    answerFailure(w, cell.error(), 500, "Failed to read cell", "READ_CELL_FAILED");
    return;
  }
  if (cell->isNull) {
    response::Error(w, 404, "The cell is NULL", "CELL_NULL");
    return;
  }
  std::string type = cell->isBlob ? sniffMediaType(cell->bytes) : "text/plain";
  // Only pictures are shown in place (thumbnails); anything else is a
  // download, so stored bytes never run as a page of this site.
  bool inlineImage = r.query("inline") == "1" && type.starts_with("image/") && type != "image/svg+xml";
  std::string filename = column + std::string(extensionFor(type));
  w.header().set("Content-Type", type == "text/plain" ? "text/plain; charset=utf-8" : type);
  w.header().set("Content-Disposition", std::string(inlineImage ? "inline" : "attachment") +
                                            "; filename=\"cell\"; filename*=UTF-8''" + percentEncode(filename));
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy", "default-src 'none'; sandbox");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  w.writeOwned(std::move(cell->bytes));
}

void DBHandler::PutCell(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  std::string column;
  CellKey key;
  if (!cellAddress(r, w, caches_->schemas, *db, table, true, column, key)) return;
  size_t size = r.body.size();
  auto written = writeCell(*db, table, column, key, std::move(r.body), r.clientGoneProbe, recording(r));
  if (!written) {
    logf("PutCell(%s.%s): %v", table, column, written.error());
    answerFailure(w, written.error(), 500, "Failed to write cell", "WRITE_CELL_FAILED");
    return;
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("size").integer(static_cast<int64_t>(size)).endObject();
  });
}

}  // namespace tessaly
