// Pages of a sorted row listing without sorting again.
//
// The first page of a sort that the engine cannot read from an index sorts
// the table's (sort keys, row id) tuples once and keeps the row ids in that
// order, per (open file, table, sort keys, filter SQL, bound values). Every
// later page of that sort or of its exact reverse (every direction flipped:
// the row id follows the first key's direction, so "a, b DESC, rowid" read
// backwards is "a DESC, b, rowid DESC") is then a slice of the list:
// its rows are read by row id and ordered by the same ORDER BY, so rows and
// order are those of the plain statement with the row id as last tie-breaker.
// A list is used only while the file's change stamp is the one it was read
// under; the caller checks the stamp again after reading the page
// (unchanged()) and falls back to its own statement when the file moved.
//
// Memory: row ids take 4 bytes each (8 when one does not fit in 32 bits).
// Kept lists plus lists being built never exceed kMaxBytes (256 MiB, about
// 67 million rows); the least recently used lists are dropped to make room,
// and a sort whose list would not fit is served the uncached way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/rows/query_watch.hpp"
#include "service/rows/sort_keys.hpp"
#include "service/sqlite/database.hpp"

namespace tessaly {

struct SortedPageQuery {
  std::string sql;                    // SELECT * ... WHERE rowid IN (...) ORDER BY ...
  std::vector<sqlite::Value> params;  // the page's row ids
  sqlite::ChangeStamp stamp;          // the file's state the list belongs to
};

// What identifies one sorted listing of a rowid table.
struct SortedListing {
  std::string table;
  std::string rowid;                  // a name under which the row id can be read
  std::vector<SortKey> sort;          // at least one key
  std::string filterSql;              // "" or " WHERE ..."
  std::vector<sqlite::Value> params;  // the filter's values
};

class SortedPages {
 public:
  static constexpr size_t kMaxBytes = size_t{256} << 20;

  // The statement for rows [offset, offset + pageSize) of `listing`, whose
  // filter keeps `total` rows; nullopt when the caller's own statement is to
  // be used: the sort is served by an index, the list would not fit, the
  // page lies past the end, or the list could not be read (the watch's scope
  // ended, a failure, a change of the file while reading). The list's
  // statements are stopped through `watch`.
  std::optional<SortedPageQuery> page(sqlite::Database& db, QueryWatch& watch, const SortedListing& listing,
                                      int64_t offset, int64_t pageSize, int64_t total);

  // Whether the file is still in the state `stamp` was taken in.
  static bool unchanged(sqlite::Database& db, const sqlite::ChangeStamp& stamp);

  // Bytes held by kept lists and lists being built.
  size_t bytes();
  size_t lists();

  struct List;
  struct State;

  SortedPages();
  SortedPages(const SortedPages&) = delete;
  SortedPages& operator=(const SortedPages&) = delete;
  ~SortedPages();

 private:
  State& state() { return *state_; }
  const std::unique_ptr<State> state_;
};

}  // namespace tessaly
