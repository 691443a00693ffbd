/*
 * Streams a query's result into a JSON array, one object per row, while noting on the side what
 * the plain JSON loses: which cells were BLOBs and what text a date had. Those notes gather in
 * RowPageProblems under the row's index, and writeBlobCells and writeDateTexts later write them as
 * compact arrays.
 */
#include "service/rows/row_json.hpp"

#include "service/rows/blob_cells.hpp"
#include "service/rows/cell_value.hpp"
#include "service/rows/media_type.hpp"

namespace tessaly {

void writeRowObjects(json::JsonWriter& json, sqlite::Database& db, const std::string& sql,
                     const std::vector<sqlite::Value>& params, RowPageProblems* problems,
                     const std::function<void(sqlite::Rows&)>& started) {
  json.beginArray();
  auto rows = db.query(sql, params);
  if (rows && started) started(*rows);
  // The first step is taken before the loop, so a failed query and a failed first step both end up
  // in `query`, with the array closed as [].
  Result<bool> row = rows ? rows->next() : Result<bool>(std::unexpected(rows.error()));
  if (!row) {
    if (problems) problems->query = row.error();
    json.endArray();
    return;
  }
  const auto& stmt = rows->stmt();
  if (problems) {
    for (int c = 0; c < stmt.columnCount(); ++c) problems->columns.emplace_back(stmt.columnName(c));
  }
  auto order = rowObjectOrder(stmt);
  auto dates = dateTimeColumns(stmt);
  int64_t index = 0;
  while (*row) {
    json.beginObject();
    for (const auto& [name, c] : order) {
      json.key(name);
      // Only a text cell that parses as a date is noted; other values in a date column are not.
      if (problems && dates[static_cast<size_t>(c)] && stmt.columnType(c) == sqlite::ColumnType::Text &&
          parseDateTime(stmt.columnText(c))) {
        problems->dates.push_back({index, name, std::string(stmt.columnText(c))});
      }
      if (stmt.columnType(c) != sqlite::ColumnType::Blob) {
        writeCellJson(json, stmt, c, dates[static_cast<size_t>(c)]);
        continue;
      }
      std::string_view bytes = stmt.columnBlob(c);
      auto size = static_cast<int64_t>(bytes.size());
      if (problems) problems->blobs.push_back({index, name, size, mediaTypeBySignature(bytes)});
      // A BLOB of exactly kInlineBlobLimit bytes is still written inline.
      if (bytes.size() > kInlineBlobLimit) json.beginObject().key("blobSize").integer(size).endObject();
      else json.string(bytes);
    }
    json.endObject();
    ++index;
    row = rows->next();
    if (!row) {
      // The rows written so far stay in a well-formed array, so only `iteration` tells a caller
      // that the page is incomplete.
      if (problems) problems->iteration = row.error();
      break;
    }
  }
  json.endArray();
}

void writeBlobCells(json::JsonWriter& json, const std::vector<BlobCell>& blobs) {
  json.beginArray();
  for (const auto& b : blobs) {
    json.beginArray().integer(b.row).string(b.column).integer(b.size).string(b.contentType).endArray();
  }
  json.endArray();
}

void writeDateTexts(json::JsonWriter& json, const std::vector<DateText>& dates) {
  json.beginArray();
  for (const auto& d : dates) json.beginArray().integer(d.row).string(d.column).string(d.stored).endArray();
  json.endArray();
}

}  // namespace tessaly
