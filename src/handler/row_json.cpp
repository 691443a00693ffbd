/*
 * Streams a query's result into an open JSON writer as one array with an object per row. Failures
 * close the array and go to `problems` when it is given, so the writer's nesting stays balanced.
 */
#include "handler/row_json.hpp"

#include "service/cell_value.hpp"

namespace tessaly {

void writeRowObjects(json::JsonWriter& json, sqlite::Database& db, const std::string& sql,
                     const std::vector<sqlite::Value>& params, RowPageProblems* problems,
                     const std::function<void(sqlite::Rows&)>& started) {
  json.beginArray();
  auto rows = db.query(sql, params);
  if (rows && started) started(*rows);
  // Folds a failed query and a failed first step into one result, so both end in
  // `problems->query`.
  Result<bool> row = rows ? rows->next() : Result<bool>(std::unexpected(rows.error()));
  if (!row) {
    if (problems) problems->query = row.error();
    json.endArray();
    return;
  }
  const auto& stmt = rows->stmt();
  if (problems) {
    // Filled before the first row is written, so an empty result still reports its columns.
    for (int c = 0; c < stmt.columnCount(); ++c) problems->columns.emplace_back(stmt.columnName(c));
  }
  auto order = rowObjectOrder(stmt);
  auto dates = dateTimeColumns(stmt);
  while (*row) {
    writeRowObject(json, stmt, order, dates);
    row = rows->next();
    if (!row) {
      if (problems) problems->iteration = row.error();
      break;
    }
  }
  json.endArray();
}

}  // namespace tessaly
