#include "service/caches/sorted_pages.hpp"

#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "service/caches/count_cache.hpp"
#include "service/caches/spilled_list.hpp"
#include "service/sqlite/quote.hpp"
#include "util/log.hpp"

namespace tessaly {

struct SortedPages::List {
  std::string key;
  sqlite::ChangeStamp stamp;
  std::vector<uint32_t> narrow;                // the row ids, ascending order, when all fit
  std::vector<int64_t> wide;                   // otherwise
  std::unique_ptr<const SpilledList> spilled;  // or on disk, when they did not fit in memory
  size_t size() const { return spilled ? spilled->size() : narrow.size() + wide.size(); }  // one of them is empty
  int64_t at(size_t i) const {
    if (spilled) return spilled->at(i);
    return wide.empty() ? int64_t{narrow[i]} : wide[i];
  }
  size_t bytes() const { return narrow.capacity() * sizeof(uint32_t) + wide.capacity() * sizeof(int64_t); }
  size_t diskBytes() const { return spilled ? spilled->bytes() : 0; }
};

struct SortedPages::State {
  explicit State(SortedPagesLimits l) : limits(std::move(l)) {
    if (limits.spillDir.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      limits.spillDir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessaly-sorts";
    }
  }

  SortedPagesLimits limits;
  std::mutex mu;
  size_t used = 0;                             // kept lists + reservations of lists being built, in memory
  size_t usedDisk = 0;                         // the same on disk
  std::list<std::shared_ptr<const List>> lru;  // most recently used first
  std::unordered_map<std::string, std::list<std::shared_ptr<const List>>::iterator> index;

  using Entry = std::list<std::shared_ptr<const List>>::iterator;

  void dropLocked(Entry it) {
    used -= (*it)->bytes();
    usedDisk -= (*it)->diskBytes();
    index.erase((*it)->key);
    lru.erase(it);
  }

  // Drops the least recently used lists kept on disk (`disk`) or in memory,
  // never `keep`, until `extra` more bytes fit in that budget; whether they do.
  bool makeRoomLocked(bool disk, size_t extra, const List* keep = nullptr) {
    const size_t& counter = disk ? usedDisk : used;
    size_t max = disk ? limits.diskBytes : limits.memoryBytes;
    if (extra > max) return false;
    for (auto it = lru.end(); counter + extra > max && it != lru.begin();) {
      auto victim = std::prev(it);
      if (((*victim)->spilled != nullptr) == disk && victim->get() != keep) dropLocked(victim);
      else it = victim;
    }
    return counter + extra <= max;
  }

  // Makes room for `bytes` more in memory or on disk and takes them; false
  // when even dropping every list kept there would not make room.
  bool reserve(size_t bytes, bool disk) {
    std::lock_guard lock(mu);
    if (!makeRoomLocked(disk, bytes)) return false;
    (disk ? usedDisk : used) += bytes;
    return true;
  }
  void release(size_t bytes, bool disk) {
    std::lock_guard lock(mu);
    (disk ? usedDisk : used) -= bytes;
  }
};

// Holds part of the memory or disk bound for a list being built; gives back
// what it holds when destroyed.
class Reservation {
 public:
  Reservation(SortedPages::State& state, bool disk) : state_(state), disk_(disk) {}
  ~Reservation() { releaseAll(); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  bool grow(size_t bytes) {
    if (!state_.reserve(bytes, disk_)) return false;
    held_ += bytes;
    return true;
  }
  void releaseAll() {
    if (held_) state_.release(std::exchange(held_, 0), disk_);
  }
  // Hands the reserved bytes over to a kept list; the state's lock is held.
  size_t transferLocked() { return std::exchange(held_, 0); }

 private:
  SortedPages::State& state_;
  const bool disk_;
  size_t held_ = 0;
};

namespace {

// The order the list is kept in: the listing's, or its reverse when the
// first key descends, so a sort and its reverse share one list.
std::vector<SortKey> keptOrder(const SortedListing& l) {
  std::vector<SortKey> keys = l.sort;
  if (keys.front().descending) {
    for (auto& key : keys) key.descending = !key.descending;
  }
  return keys;
}

// The engine sorts (keeps a temporary b-tree) for this order: no index gives it.
Result<bool> needsSort(sqlite::Database& db, const std::string& keysSql, const std::vector<sqlite::Value>& params) {
  auto rows = db.query("EXPLAIN QUERY PLAN " + keysSql, params);
  if (!rows) return fail(rows.error());
  for (;;) {
    auto row = rows->next();
    if (!row) return fail(row.error());
    if (!*row) return false;
    if (rows->stmt().columnCount() >= 4 && rows->stmt().columnText(3).find("TEMP B-TREE") != std::string_view::npos) {
      return true;
    }
  }
}

}  // namespace

std::optional<SortedPageQuery> SortedPages::page(sqlite::Database& db, QueryWatch& watch, const SortedListing& listing,
                                                 int64_t offset, int64_t pageSize, int64_t total) {
  if (offset < 0 || offset >= total || pageSize < 1 || listing.rowid.empty() || listing.sort.empty()) {
    return std::nullopt;
  }
  std::vector<SortKey> kept = keptOrder(listing);
  bool reversed = listing.sort.front().descending;
  auto stamp = db.changeStamp();
  if (!stamp) return std::nullopt;

  std::string key = std::to_string(db.serial());
  key += '\0';
  for (const std::string* part : {&listing.table, &listing.rowid, &listing.filterSql}) {
    key += std::to_string(part->size()) + ':' + *part;
  }
  for (const auto& sortKey : kept) {
    key += std::to_string(sortKey.column.size()) + (sortKey.descending ? '-' : '+') + sortKey.column;
  }
  appendValueKey(key, listing.params);

  auto& s = state();
  std::shared_ptr<const List> list;
  {
    std::lock_guard lock(s.mu);
    if (auto it = s.index.find(key); it != s.index.end()) {
      if ((*it->second)->stamp == *stamp) {
        s.lru.splice(s.lru.begin(), s.lru, it->second);
        list = *it->second;
      } else {
        s.dropLocked(it->second);
      }
    }
  }

  if (!list) {
    std::string keysSql = "SELECT " + listing.rowid + " FROM " + sqlite::quoteIdent(listing.table) + listing.filterSql +
                          orderByClause(kept, listing.rowid);
    auto sorts = needsSort(db, keysSql, listing.params);
    if (!sorts || !*sorts) return std::nullopt;
    auto built = std::make_shared<List>();
    built->key = key;
    built->stamp = *stamp;
    size_t count = static_cast<size_t>(total);
    Reservation memory(s, false);
    Reservation disk(s, true);
    std::optional<SpilledList::Writer> spill;
    // Continues the list on disk, with the ids read so far.
    auto startSpill = [&]() -> bool {
      if (!disk.grow(count * sizeof(int64_t))) return false;
      auto writer = SpilledList::Writer::create(s.limits.spillDir);
      if (!writer) {
        logf("sorted list kept uncached: %s", writer.error().message());
        return false;
      }
      spill.emplace(std::move(*writer));
      for (size_t i = 0; i < built->size(); ++i) {
        if (!spill->append(built->at(i))) return false;
      }
      std::vector<uint32_t>().swap(built->narrow);
      std::vector<int64_t>().swap(built->wide);
      memory.releaseAll();
      return true;
    };
    if (memory.grow(count * sizeof(uint32_t))) built->narrow.reserve(count);
    else if (!startSpill()) return std::nullopt;
    auto rows = db.query(keysSql, listing.params);
    if (!rows) return std::nullopt;
    watch.watch(rows->interrupter());
    bool wide = false;
    for (;;) {
      auto row = rows->next();
      if (!row) return std::nullopt;
      if (!*row) break;
      // More rows than counted: the file changed since the count.
      if ((spill ? spill->size() : built->size()) >= count) return std::nullopt;
      int64_t id = rows->stmt().columnInt(0);
      if (!spill && !wide && (id < 0 || id > int64_t{UINT32_MAX})) {
        if (memory.grow(count * sizeof(int64_t))) {
          wide = true;
          built->wide.reserve(count);
          built->wide.assign(built->narrow.begin(), built->narrow.end());
          std::vector<uint32_t>().swap(built->narrow);
        } else if (!startSpill()) {
          return std::nullopt;
        }
      }
      if (spill) {
        if (!spill->append(id)) return std::nullopt;
      } else if (wide) {
        built->wide.push_back(id);
      } else {
        built->narrow.push_back(static_cast<uint32_t>(id));
      }
    }
    if (spill) {
      auto finished = spill->finish();
      if (!finished) {
        logf("sorted list kept uncached: %s", finished.error().message());
        return std::nullopt;
      }
      built->spilled = std::move(*finished);
    }
    if (built->size() != count) return std::nullopt;
    list = built;
    std::lock_guard lock(s.mu);
    // Of the reservations, exactly what the list holds stays in use.
    s.used -= memory.transferLocked();
    s.usedDisk -= disk.transferLocked();
    if (auto it = s.index.find(key); it != s.index.end()) s.dropLocked(it->second);
    s.used += built->bytes();
    s.usedDisk += built->diskBytes();
    s.lru.push_front(built);
    s.index.emplace(key, s.lru.begin());
    s.makeRoomLocked(false, 0, built.get());
    s.makeRoomLocked(true, 0, built.get());
  }

  int64_t wanted = std::min(pageSize, total - offset);
  int64_t from = reversed ? total - offset - wanted : offset;
  SortedPageQuery page;
  page.stamp = list->stamp;
  page.sql =
      "SELECT " + listing.select + " FROM " + sqlite::quoteIdent(listing.table) + " WHERE " + listing.rowid + " IN (";
  for (int64_t i = 0; i < wanted; ++i) {
    page.sql += i ? ",?" : "?";
    page.params.emplace_back(list->at(static_cast<size_t>(from + i)));
  }
  page.sql += ")" + orderByClause(listing.sort, listing.rowid);
  return page;
}

bool SortedPages::unchanged(sqlite::Database& db, const sqlite::ChangeStamp& stamp) {
  auto now = db.changeStamp();
  return now && *now == stamp;
}

size_t SortedPages::bytes() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.used;
}

size_t SortedPages::spilledBytes() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.usedDisk;
}

size_t SortedPages::lists() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.lru.size();
}

SortedPages::SortedPages(SortedPagesLimits limits) : state_(std::make_unique<State>(std::move(limits))) {}

SortedPages::~SortedPages() = default;

}  // namespace tessaly
