// A chart of a table's listing: its rows (the listing's filters and search)
// grouped by one column, each group summed up by the engine in one
// statement, so a chart of a large table never sends its rows to the client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/caches/table_caches.hpp"
#include "service/rows/query_watch.hpp"
#include "service/rows/row_listing.hpp"
#include "util/error.hpp"

namespace tessaly {

// More groups than this are cut off (in the order of x, then series): a
// chart of more categories is no longer read as one.
inline constexpr int64_t kChartGroups = 1000;
inline constexpr size_t kChartValues = 8;

struct ChartRequest {
  RowsRequest listing;         // its filters and search; page and sort are ignored
  std::string x;               // the grouping column
  std::vector<std::string> y;  // summed-up columns; none for a count of rows
  std::string series;          // a second grouping column, "" for none
  std::string aggregate;       // "count", "sum", "avg", "min" or "max"
};

struct ChartAnswer {
  // One array per group: x, the series value when asked, then one value per
  // y (or the row count), written as the listing writes cells but as stored.
  std::string groupsJson;
  bool truncated = false;  // more than kChartGroups groups
};

// The groups `request` asks for. Refused with InvalidInput (INVALID_CHART)
// for a missing or unknown column, a repeated y, more than kChartValues y,
// an unknown aggregate, or an aggregate other than count without a y; the
// listing's own refusals (checkedListing); NotFound (NOT_FOUND) for a table
// that does not exist; the engine's failure as CHART_FAILED unless it has a
// code of its own (DB_LOCKED). Stopped through `watch`.
[[nodiscard]] Result<ChartAnswer> chartListing(sqlite::Database& db, TableCaches& caches, const ChartRequest& request,
                                               QueryWatch& watch);

}  // namespace tessaly
