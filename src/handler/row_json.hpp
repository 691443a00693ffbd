// Writing a page of rows as JSON row objects straight from the statement's
// columns, without building values in between.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "service/sqlite/database.hpp"

namespace tessaly {

// What went wrong while writing a page, for callers that report it.
struct RowPageProblems {
  std::optional<Error> query;      // the statement failed before its first row
  std::optional<Error> iteration;  // the cursor failed after some rows
  std::vector<std::string> columns;  // the result's column names, in order
};

// Runs `sql` and writes its rows as an array of row objects ([] when none).
// With `problems` null, failures are silent and leave the array as read so far.
// `started` (may be null) sees the query before its first step, e.g. to watch it.
void writeRowObjects(json::JsonWriter& json, sqlite::Database& db, const std::string& sql,
                     const std::vector<sqlite::Value>& params, RowPageProblems* problems,
                     const std::function<void(sqlite::Rows&)>& started = nullptr);

}  // namespace tessaly
