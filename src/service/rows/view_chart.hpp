// A chart of a table's listing: its rows (the listing's filters and search)
// grouped by one column, or counted in the bins of a histogram, summed up by
// the engine, so a chart of a large table never sends its rows to the client
// and every row is counted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "service/caches/table_caches.hpp"
#include "service/rows/query_watch.hpp"
#include "service/rows/row_listing.hpp"
#include "util/error.hpp"

namespace tessaly {

// More groups than this are not drawn one by one: the groups with the most
// rows (the largest sums for a sum) are kept and the rest are folded into one
// "others" group, so a chart of many categories is still read as one.
inline constexpr int64_t kChartGroups = 1000;
// Series kept when groups are folded; the rest become one "others" series.
inline constexpr int64_t kChartSeries = 20;
inline constexpr size_t kChartValues = 8;
// Bins a histogram may be asked for, and at most drawn: a date unit that
// would need more is refused.
inline constexpr int64_t kChartMaxBins = 1000;
inline constexpr int64_t kChartAskedBins = 200;

struct ChartRequest {
  RowsRequest listing;         // its filters and search; page and sort are ignored
  std::string x;               // the grouping (or binned) column
  std::vector<std::string> y;  // summed-up columns; none for a count of rows
  std::string series;          // a second grouping column, "" for none
  std::string aggregate;       // "count", "sum", "avg", "min" or "max"
  std::string kind;            // "groups" ("" too) or "histogram"
  std::string bins;            // a histogram of numbers: about this many bins (1..200), "" to choose
  std::string unit;            // a histogram of dates: "hour", "day", "month" or "year"; "" or "auto" to choose
};

// What was folded into "others": `cellsJson` is an array of objects
// {"x"?, "series"?, "values": [...]}, where a missing "x" (or "series")
// stands for the folded values of that column; the values are the request's
// aggregates over the folded rows, as for a group.
struct ChartOthers {
  int64_t groups = 0;  // values of x folded
  int64_t series = 0;  // values of series folded
  int64_t rows = 0;    // rows in folded cells
  std::string cellsJson;
};

// How a histogram's bins were made. Every row under the filter is in one
// bin, or counted in `nulls` (x is NULL) or `skipped` (x holds a value of
// another kind: text in a column of numbers, say).
struct ChartBins {
  std::string type;       // "number" or "date"
  double width = 0;       // numbers: the width of every bin
  bool integers = false;  // numbers: every value is a whole number (bins [a, b) hold a … b - 1)
  std::string unit;       // dates: "hour", "day", "month" or "year"
  int64_t step = 1;       // dates: units per bin (more than 1 for long spans of years)
  int64_t rows = 0;
  int64_t nulls = 0;
  int64_t skipped = 0;
};

struct ChartAnswer {
  // One array per group: x, the series value when asked, then one value per
  // y (or the row count), written as the listing writes cells but as stored.
  // For a histogram, one per bin: its start, its end (excluded, but for the
  // last bin of numbers, which holds the largest value), then the values;
  // numbers for numbers, texts ("2026-03", "2026-03-14 09:00") for dates.
  std::string groupsJson;
  bool truncated = false;  // never set since groups are folded; kept for older clients
  std::optional<ChartOthers> others;
  std::optional<ChartBins> bins;  // a histogram's
};

// The groups or bins `request` asks for. Refused with InvalidInput
// (INVALID_CHART) for a missing or unknown column, a repeated y, more than
// kChartValues y, an unknown aggregate or kind, an aggregate other than
// count without a y, a histogram with a series, bins outside 1..200 or an
// unknown unit; InvalidInput (CHART_TOO_MANY_BINS) for a unit that needs
// more than kChartMaxBins bins; InvalidInput (CHART_NOT_NUMERIC) for a
// histogram of a column whose values are mostly neither numbers nor dates; the listing's own refusals (checkedListing);
// NotFound (NOT_FOUND) for a table that does not exist; the engine's failure
// as CHART_FAILED unless it has a code of its own (DB_LOCKED). Stopped
// through `watch`.
[[nodiscard]] Result<ChartAnswer> chartListing(sqlite::Database& db, TableCaches& caches, const ChartRequest& request,
                                               QueryWatch& watch);

// The answer document: {"x","series","agg","y","kind","groups","truncated",
// "others","bins"?}.
void writeChart(json::JsonWriter& out, const ChartRequest& request, const ChartAnswer& answer);

}  // namespace tessaly
