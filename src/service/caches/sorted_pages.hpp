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
// 67 million rows); the least recently used lists are dropped to make room.
//
// Disk: a list that would not fit in memory is spilled (SpilledList): its
// row ids, 8 bytes each, go to an unnamed temporary file as the engine hands
// them over in order, and pages are sliced from a read-only mapping of it.
// The engine's own sort, which produces that order, sorts in runs of the
// connection's cache size and merges them through its temporary files
// (about the keys' size on disk while it runs, outside the budget below), so
// no step holds the list in memory: a spilled list costs 512 KiB of heap
// while it is written and none once kept, and a page turn touches one or two
// pages of the file's page cache. So the server's heap for sorted lists stays
// under kMaxBytes plus 512 KiB per spilled list being built, whatever the
// table's size. Spilled lists plus those being written never exceed
// kMaxSpillBytes (4 GiB, about 500 million rows) on disk; the least recently
// used spilled lists are dropped to make room and their files go with them
// (at once, or when the last page being read from one is done). A sort whose
// list fits neither is served the uncached way.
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

// Where and how much sorted lists may keep; the defaults are the server's.
struct SortedPagesLimits {
  static constexpr size_t kMemoryBytes = size_t{256} << 20;
  static constexpr size_t kDiskBytes = size_t{4} << 30;
  size_t memoryBytes = kMemoryBytes;
  size_t diskBytes = kDiskBytes;
  std::string spillDir;  // "" means $TMPDIR or /tmp, under "tessaly-sorts"
};

// What identifies one sorted listing of a rowid table.
struct SortedListing {
  std::string table;
  std::string rowid;                  // a name under which the row id can be read
  std::vector<SortKey> sort;          // at least one key
  std::string filterSql;              // "" or " WHERE ..."
  std::vector<sqlite::Value> params;  // the filter's values
  std::string select = "*";           // the page's columns (not part of what identifies the list)
};

class SortedPages {
 public:
  static constexpr size_t kMaxBytes = SortedPagesLimits::kMemoryBytes;
  static constexpr size_t kMaxSpillBytes = SortedPagesLimits::kDiskBytes;

  // The statement for rows [offset, offset + pageSize) of `listing`, whose
  // filter keeps `total` rows; nullopt when the caller's own statement is to
  // be used: the sort is served by an index, the list would not fit, the
  // page lies past the end, or the list could not be read (the watch's scope
  // ended, a failure, a change of the file while reading, a full disk). The list's
  // statements are stopped through `watch`.
  std::optional<SortedPageQuery> page(sqlite::Database& db, QueryWatch& watch, const SortedListing& listing,
                                      int64_t offset, int64_t pageSize, int64_t total);

  // Whether the file is still in the state `stamp` was taken in.
  static bool unchanged(sqlite::Database& db, const sqlite::ChangeStamp& stamp);

  // Bytes held in memory, and on disk, by kept lists and lists being built.
  size_t bytes();
  size_t spilledBytes();
  size_t lists();

  struct List;
  struct State;

  explicit SortedPages(SortedPagesLimits limits = {});
  SortedPages(const SortedPages&) = delete;
  SortedPages& operator=(const SortedPages&) = delete;
  ~SortedPages();

 private:
  State& state() { return *state_; }
  const std::unique_ptr<State> state_;
};

}  // namespace tessaly
