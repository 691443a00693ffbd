// Writing a page of rows as JSON row objects straight from the statement's
// columns, without building values in between.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "service/sqlite/database.hpp"

namespace tessaly {

// A BLOB cell of a page: row position, column name, size, media type by its
// signature (media_type.hpp).
struct BlobCell {
  int64_t row = 0;
  std::string column;
  int64_t size = 0;
  std::string_view contentType;  // one of mediaTypeBySignature's, which live as long as the program
};

// A date-time cell of a page written in RFC 3339 form, with the text the
// file holds: screens show and edit the stored text, so that an edit never
// rewrites a date the user left alone in another form.
struct DateText {
  int64_t row = 0;
  std::string column;
  std::string stored;
};

// What went wrong while writing a page, for callers that report it.
struct RowPageProblems {
  std::optional<Error> query;        // the statement failed before its first row
  std::optional<Error> iteration;    // the cursor failed after some rows
  std::vector<std::string> columns;  // the result's column names, in order
  std::vector<BlobCell> blobs;       // the page's BLOB cells, in row order
  std::vector<DateText> dates;       // the page's converted date-times, in row order
};

// Writes the page's BLOB cells as [[row, "column", size, "media/type"], ...].
void writeBlobCells(json::JsonWriter& json, const std::vector<BlobCell>& blobs);

// Writes the page's converted date-times as [[row, "column", "stored text"], ...].
void writeDateTexts(json::JsonWriter& json, const std::vector<DateText>& dates);

// Runs `sql` and writes its rows as an array of row objects ([] when none).
// A BLOB above kInlineBlobLimit is written as {"blobSize": N} (blob_cells.hpp).
// With `problems` null, failures are silent and leave the array as read so far.
// `started` (may be null) sees the query before its first step, e.g. to watch it.
void writeRowObjects(json::JsonWriter& json, sqlite::Database& db, const std::string& sql,
                     const std::vector<sqlite::Value>& params, RowPageProblems* problems,
                     const std::function<void(sqlite::Rows&)>& started = nullptr);

}  // namespace tessaly
