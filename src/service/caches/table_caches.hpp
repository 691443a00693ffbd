// What the row listings keep between requests: exact counts, the lists of a
// deep sort, the tables' columns. One set per server, made where the routes
// are wired and passed to the handlers that list rows; each is thread-safe.
#pragma once

#include "service/caches/count_cache.hpp"
#include "service/caches/schema_cache.hpp"
#include "service/caches/sorted_pages.hpp"

namespace tessaly {

struct TableCaches {
  CountCache counts;
  SortedPages pages;
  SchemaCache schemas;
};

}  // namespace tessaly
