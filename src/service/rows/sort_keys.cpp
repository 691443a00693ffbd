/*
 * Turns sort parameters into ORDER BY text: each is parsed into a key, repeated columns are
 * dropped, and the rest are written with quoted names.
 */
#include "service/rows/sort_keys.hpp"

#include <algorithm>

#include "service/sqlite/quote.hpp"

namespace tessaly {

SortKey parseSortKey(std::string_view text) {
  SortKey key;
  if (text.starts_with('-') || text.starts_with('+')) {
    key.descending = text.front() == '-';
    text.remove_prefix(1);
  }
  key.column = std::string(text);
  return key;
}

std::vector<SortKey> distinctSortKeys(std::vector<SortKey> keys) {
  std::vector<SortKey> out;
  for (auto& key : keys) {
    bool seen = std::any_of(out.begin(), out.end(), [&](const SortKey& k) { return k.column == key.column; });
    // A bare "-" parses to an empty column name and is dropped here.
    if (!seen && !key.column.empty()) out.push_back(std::move(key));
  }
  return out;
}

std::string orderByClause(const std::vector<SortKey>& keys, const std::string& rowid, bool reversed) {
  if (keys.empty()) return "";
  auto direction = [&](bool descending) { return descending != reversed ? " DESC" : " ASC"; };
  // The leading space must stay: rowidPageQuery cuts exactly one character off for its OVER
  // clause.
  std::string sql = " ORDER BY ";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) sql += ", ";
    sql += sqlite::quoteIdent(keys[i].column) + direction(keys[i].descending);
  }
  // Unlike the columns, rowid goes in unquoted; front() exists because empty keys returned above.
  if (!rowid.empty()) sql += ", " + rowid + direction(keys.front().descending);
  return sql;
}

}  // namespace tessaly
