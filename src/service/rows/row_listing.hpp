// A table's row listing as one call: the request as the client sends it
// (page, sort, filters), checked in one place against the table's columns
// (read at most once, from the schema cache), then counted and read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "service/rows/query_watch.hpp"
#include "service/rows/sort_keys.hpp"
#include "service/rows/table_rows.hpp"
#include "util/error.hpp"

namespace tessaly {

struct RowsRequest {
  std::string table;
  int64_t page = 1;       // from 1; anything smaller is 1
  int64_t pageSize = 50;  // 1..1000; anything else is 50
  // The keys in order; an unknown column is refused, a repeated one dropped.
  std::vector<SortKey> sort;
  std::string filtersJson;  // the "filters" list, "" for none
  // The request's parameters: "f.<column>" and "q" are the typed filter fields.
  std::vector<std::pair<std::string, std::string>> params;
};

struct RowsAnswer {
  RowPage rows;
  int64_t total = 0;
  int64_t page = 1;
  int64_t pageSize = 50;
};

// The listing `request` asks for, checked: InvalidInput with code
// INVALID_SORT ("Unknown sort column: x"), INVALID_FILTERS ("Invalid filters
// JSON") or INVALID_FILTER (the field's problem); SCHEMA_FAILED when the
// columns cannot be read. The columns are read only when a sort or a filter
// field needs them.
[[nodiscard]] Result<RowListing> checkedListing(sqlite::Database& db, TableCaches& caches, const RowsRequest& request);

// The page: checkedListing, then the count (COUNT_FAILED) and the rows
// (QUERY_FAILED; a page cut short by a damaged page or a lock is a failure,
// never a short page). A cause's own code (DB_LOCKED) is kept. Stopped
// through `watch`.
[[nodiscard]] Result<RowsAnswer> listRows(sqlite::Database& db, TableCaches& caches, const RowsRequest& request,
                                          QueryWatch& watch);

}  // namespace tessaly
