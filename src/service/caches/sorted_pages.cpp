#include "service/caches/sorted_pages.hpp"

#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "service/caches/count_cache.hpp"
#include "service/sqlite/quote.hpp"

namespace tessaly {

struct SortedPages::List {
  std::string key;
  sqlite::ChangeStamp stamp;
  std::vector<uint32_t> narrow;                                // the row ids, ascending order, when all fit
  std::vector<int64_t> wide;                                   // otherwise
  size_t size() const { return narrow.size() + wide.size(); }  // one of them is empty
  int64_t at(size_t i) const { return wide.empty() ? int64_t{narrow[i]} : wide[i]; }
  size_t bytes() const { return narrow.capacity() * sizeof(uint32_t) + wide.capacity() * sizeof(int64_t); }
};

struct SortedPages::State {
  std::mutex mu;
  size_t used = 0;                             // kept lists + reservations of lists being built
  std::list<std::shared_ptr<const List>> lru;  // most recently used first
  std::unordered_map<std::string, std::list<std::shared_ptr<const List>>::iterator> index;

  void dropLocked(std::list<std::shared_ptr<const List>>::iterator it) {
    used -= (*it)->bytes();
    index.erase((*it)->key);
    lru.erase(it);
  }

  // Makes room for `bytes` more, dropping the least recently used lists;
  // false when even all of them would not make room.
  bool reserve(size_t bytes) {
    std::lock_guard lock(mu);
    while (used + bytes > kMaxBytes && !lru.empty()) dropLocked(std::prev(lru.end()));
    if (used + bytes > kMaxBytes) return false;
    used += bytes;
    return true;
  }
  void release(size_t bytes) {
    std::lock_guard lock(mu);
    used -= bytes;
  }
};

// Holds part of the memory bound for a list being built; gives back what it
// holds when destroyed.
class Reservation {
 public:
  explicit Reservation(SortedPages::State& state) : state_(state) {}
  ~Reservation() {
    if (held_) state_.release(held_);
  }
  bool grow(size_t bytes) {
    if (!state_.reserve(bytes)) return false;
    held_ += bytes;
    return true;
  }
  // Hands the reserved bytes over to a kept list.
  void transfer() { held_ = 0; }

 private:
  SortedPages::State& state_;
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
    Reservation reservation(s);
    if (!reservation.grow(static_cast<size_t>(total) * sizeof(uint32_t))) return std::nullopt;
    auto built = std::make_shared<List>();
    built->key = key;
    built->stamp = *stamp;
    built->narrow.reserve(static_cast<size_t>(total));
    auto rows = db.query(keysSql, listing.params);
    if (!rows) return std::nullopt;
    watch.watch(rows->interrupter());
    bool wide = false;
    for (;;) {
      auto row = rows->next();
      if (!row) return std::nullopt;
      if (!*row) break;
      // More rows than counted: the file changed since the count.
      if (built->size() >= static_cast<size_t>(total)) return std::nullopt;
      int64_t id = rows->stmt().columnInt(0);
      if (!wide && (id < 0 || id > int64_t{UINT32_MAX})) {
        if (!reservation.grow(static_cast<size_t>(total) * sizeof(int64_t))) return std::nullopt;
        wide = true;
        built->wide.reserve(static_cast<size_t>(total));
        built->wide.assign(built->narrow.begin(), built->narrow.end());
        std::vector<uint32_t>().swap(built->narrow);
      }
      if (wide) built->wide.push_back(id);
      else built->narrow.push_back(static_cast<uint32_t>(id));
    }
    if (built->size() != static_cast<size_t>(total)) return std::nullopt;
    list = built;
    std::lock_guard lock(s.mu);
    // Of the reservation, exactly what the list holds stays in use.
    size_t reserved = static_cast<size_t>(total) * (wide ? sizeof(uint32_t) + sizeof(int64_t) : sizeof(uint32_t));
    s.used -= reserved;
    reservation.transfer();
    if (auto it = s.index.find(key); it != s.index.end()) s.dropLocked(it->second);
    s.used += built->bytes();
    s.lru.push_front(built);
    s.index.emplace(key, s.lru.begin());
    while (s.used > kMaxBytes && s.lru.size() > 1) s.dropLocked(std::prev(s.lru.end()));
  }

  int64_t wanted = std::min(pageSize, total - offset);
  int64_t from = reversed ? total - offset - wanted : offset;
  SortedPageQuery page;
  page.stamp = list->stamp;
  page.sql = "SELECT * FROM " + sqlite::quoteIdent(listing.table) + " WHERE " + listing.rowid + " IN (";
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

size_t SortedPages::lists() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.lru.size();
}

SortedPages::SortedPages() : state_(std::make_unique<State>()) {}

SortedPages::~SortedPages() = default;

}  // namespace tessaly
