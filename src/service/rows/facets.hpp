// Facets of a row listing: for a column, its most frequent values under the
// listing's filter, each with the number of rows holding it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/rows/query_watch.hpp"
#include "service/rows/row_filters.hpp"
#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

struct FacetValue {
  std::string json;  // the value as the listing writes a cell, but as stored (no date-time conversion)
  int64_t count = 0;
};

struct Facet {
  std::string column;
  std::vector<FacetValue> values;  // most frequent first; equal counts by value
  int64_t others = 0;              // rows holding a value that is not listed
};

inline constexpr int kFacetValues = 20;

// One statement: the filtered rows grouped by `column`, the top kFacetValues
// groups (the engine keeps only those while it sorts). `rows` is the number
// of rows the filter keeps (the listing's count). Stopped through `watch`.
[[nodiscard]] Result<Facet> countFacet(sqlite::Database& db, const std::string& table, const std::string& column,
                                       const WhereFragment& where, int64_t rows, QueryWatch& watch);

}  // namespace tessaly
