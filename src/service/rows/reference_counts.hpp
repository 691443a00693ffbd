// How many rows of other tables (or the same) point at one row, per foreign
// key: what the row detail and the delete confirmation show, in one call
// instead of one listing request per key.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "service/caches/table_caches.hpp"
#include "service/rows/foreign_keys.hpp"
#include "service/rows/query_watch.hpp"
#include "util/error.hpp"

namespace tessaly {

struct ReferenceCount {
  ForeignKey key;     // a key of another table pointing at the row's table
  int64_t count = 0;  // rows of key.table whose key columns equal the row's values
};

// For each key pointing at `table`, the rows of the key's table whose key
// columns match `values` (the row's referenced columns, each as an equals
// filter text of the listing, "=value"); a key whose columns are not all
// in `values` (a NULL in the row) counts 0. Errors as the listing's.
[[nodiscard]] Result<std::vector<ReferenceCount>> countReferences(sqlite::Database& db, TableCaches& caches,
                                                                  const std::string& table,
                                                                  const std::map<std::string, std::string>& values,
                                                                  QueryWatch& watch);

}  // namespace tessaly
