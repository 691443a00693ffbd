/*
 * Remembers row counts per file, table, filter and bound values, and answers from memory while the
 * file's change stamp is the same. get builds one text key from those parts, looks it up under the
 * lock, counts without the lock on a miss, then locks again to store. A list holds the entries in
 * order of use and a map finds them by key.
 */
#include "service/caches/count_cache.hpp"

#include <list>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "service/schema/table_meta.hpp"

namespace tessaly {

struct CountCache::Entry {
  std::string key;
  sqlite::ChangeStamp stamp;
  int64_t count = 0;
};

// List nodes do not move, so the map's views and iterators stay valid when entries are reordered.
// An entry must leave index before lru, or index would hold a view of freed text.
struct CountCache::State {
  std::mutex mu;
  std::list<Entry> lru;                                                    // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // views into the entries' keys
};

CountCache::CountCache() : state_(std::make_unique<State>()) {}

// Defined here because unique_ptr needs the complete State to delete it.
CountCache::~CountCache() = default;

// Each value adds its kind, length and bytes: integer 42 gives "I2:42" and text "42" gives
// "T2:42", so the two stay apart. A null is a bare "N".
void appendValueKey(std::string& key, const std::vector<sqlite::Value>& params) {
  auto appendSized = [&](char kind, std::string_view bytes) {
    key += kind;
    key += std::to_string(bytes.size());
    key += ':';
    key += bytes;
  };
  // A visit rather than a switch on the index: a new kind of value fails to
  // compile here instead of adding nothing to the key, which would make the
  // keys of different filters equal.
  for (const auto& value : params) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            key += 'N';
          } else if constexpr (std::is_same_v<T, int64_t>) {
            appendSized('I', std::to_string(v));
          } else if constexpr (std::is_same_v<T, double>) {
            appendSized('R', std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
          } else if constexpr (std::is_same_v<T, std::string>) {
            appendSized('T', v);
          } else {
            static_assert(std::is_same_v<T, sqlite::Blob>, "a new kind of value needs a key of its own");
            appendSized('B', v.bytes);
          }
        },
        value);
  }
}

Result<int64_t> CountCache::get(sqlite::Database& db, const std::string& table, const std::string& filterSql,
                                const std::vector<sqlite::Value>& params,
                                const std::function<Result<int64_t>()>& count) {
  // Taken before counting: a commit during the count leaves the older stamp on the entry, so the
  // next look counts again.
  auto stamp = db.changeStamp();
  if (!stamp) return count();
  std::string key = std::to_string(db.serial());
  key += '\0';
  // The length prefixes mark where table and filter end; without them "ab" + "c" and "a" + "bc"
  // would share a key.
  key += std::to_string(table.size()) + ':' + table;
  key += std::to_string(filterSql.size()) + ':' + filterSql;
  appendValueKey(key, params);
  if (key.size() > kMaxKeyBytes) return count();

  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    if (auto it = s.index.find(key); it != s.index.end()) {
      if (it->second->stamp == *stamp) {
        s.lru.splice(s.lru.begin(), s.lru, it->second);
        return it->second->count;
      }
      auto stale = it->second;
      s.index.erase(it);
      s.lru.erase(stale);
    }
  }
  // Runs unlocked, so a slow count does not hold up other requests; two of them may count the same
  // key at once.
  auto counted = count();
  if (!counted) return counted;
  std::lock_guard lock(s.mu);
  if (auto it = s.index.find(key); it != s.index.end()) {
    // Another request counted meanwhile: one entry per key, the latest kept.
    auto old = it->second;
    s.index.erase(it);
    s.lru.erase(old);
  }
  s.lru.push_front(Entry{std::move(key), *stamp, *counted});
  // The view must be of the stored entry's key, since the local one has been moved from.
  s.index.emplace(s.lru.front().key, s.lru.begin());
  while (s.lru.size() > kMaxEntries) {
    s.index.erase(s.lru.back().key);
    s.lru.pop_back();
  }
  return counted;
}

// Includes entries whose stamp is out of date, as they stay until looked up or pushed out.
size_t CountCache::size() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.lru.size();
}

Result<int64_t> cachedTableRowCount(CountCache& cache, sqlite::Database& db, const std::string& table) {
  return cache.get(db, table, "", {}, [&] { return tableRowCount(db, table); });
}

}  // namespace tessaly
