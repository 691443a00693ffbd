// Exact row counts, computed once per state of the file.
//
// A count (a table's rows, or the rows a filter keeps) is kept under the key
// (open file, table, filter SQL, bound values) together with the file's
// change stamp taken before it was counted; it is answered again only while
// the stamp is unchanged, so any commit to the file (a change of ours through
// the write gate, or another program's) retires every count of that file at
// the next look. Failures are never kept.
//
// Memory: at most kMaxEntries counts, least recently used dropped first; a
// key longer than kMaxKeyBytes (a huge filter) is not kept. Bound: about
// kMaxEntries * (kMaxKeyBytes + 100) bytes, 8.5 MiB; a few KiB in practice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

class CountCache {
 public:
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxKeyBytes = 8 * 1024;

  // The count of `table` under `filterSql` with `params`: the kept one when
  // the file is unchanged since, else `count()`'s answer (kept when it
  // succeeds). When the stamp cannot be read, counts without keeping.
  Result<int64_t> get(sqlite::Database& db, const std::string& table, const std::string& filterSql,
                      const std::vector<sqlite::Value>& params, const std::function<Result<int64_t>()>& count);

  // Counts kept now (for tests and the memory bound).
  size_t size();

  CountCache();
  CountCache(const CountCache&) = delete;
  CountCache& operator=(const CountCache&) = delete;
  ~CountCache();

 private:
  struct Entry;
  struct State;
  State& state() { return *state_; }
  const std::unique_ptr<State> state_;
};

// Cache key of a filter's bound values: their kinds and bytes, unambiguous.
void appendValueKey(std::string& key, const std::vector<sqlite::Value>& params);

// tableRowCount() through `cache`.
[[nodiscard]] Result<int64_t> cachedTableRowCount(CountCache& cache, sqlite::Database& db, const std::string& table);

}  // namespace tessaly
