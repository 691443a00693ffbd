// The sort of a row listing: one or more columns, each ascending or
// descending, as written in ORDER BY.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

struct SortKey {
  std::string column;
  bool descending = false;

  bool operator==(const SortKey&) const = default;
};

// One value of the listing's "sort" parameter: "-name" sorts by name
// descending, "+name" or "name" ascending (a column whose name begins with
// "-" or "+" is written with its sign: "+-x").
SortKey parseSortKey(std::string_view text);

// The keys with every column after its first mention dropped (a second key
// on the same column can never change the order).
std::vector<SortKey> distinctSortKeys(std::vector<SortKey> keys);

// "" for no keys, else " ORDER BY "a" ASC, "b" DESC", with every direction
// flipped when `reversed`. A non-empty `rowid` ends the order as the last
// tie-breaker, in the first key's direction, so the reverse of the whole
// order is exactly the order with every direction flipped.
std::string orderByClause(const std::vector<SortKey>& keys, const std::string& rowid = "", bool reversed = false);

}  // namespace tessaly
