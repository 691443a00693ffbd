/*
 * Keeps each table's shape and each file's table list, and re-reads them when the schema version
 * has moved. Both kinds go through State::get, which compares the change stamp first and the
 * version second, and calls the given reader when neither vouches for the kept answer. Building a
 * shape asks for the table list through the same cache, so one get can run inside another. Answers
 * are shared pointers to const data, so one already handed out survives its eviction.
 */
#include "service/caches/schema_cache.hpp"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "service/schema/schema_text.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

// Kept answers of one kind, least recently used last. Not locked itself.
template <class T>
class Kept {
 public:
  struct Entry {
    std::string key;
    sqlite::ChangeStamp stamp;
    int64_t version = 0;
    std::shared_ptr<const T> value;
  };

  explicit Kept(size_t max) : max_(max) {}

  // Also moves the entry to the front. The pointer holds only until the next put, so callers use
  // it under the lock and copy out what they need.
  Entry* find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &*it->second;
  }

  void put(Entry entry) {
    // Removes an entry of the same key first, because emplace would otherwise leave the map
    // pointing at the old one.
    if (auto it = index_.find(entry.key); it != index_.end()) {
      auto old = it->second;
      index_.erase(it);
      order_.erase(old);
    }
    order_.push_front(std::move(entry));
    index_.emplace(order_.front().key, order_.begin());
    while (order_.size() > max_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }

 private:
  size_t max_;
  std::list<Entry> order_;
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;  // views into the entries' keys
};

Result<int64_t> schemaVersion(sqlite::Database& db) {
  auto rows = db.query("PRAGMA schema_version");
  if (!rows) return fail(rows.error().wrap("read schema version"));
  auto row = rows->next();
  if (!row) return fail(row.error().wrap("read schema version"));
  if (!*row) return fail(ErrorKind::Internal, "read schema version: no row");
  return rows->stmt().columnInt(0);
}

// The comparison ignores case, as SQLite does for names: a column called "ROWID" makes "_rowid_"
// the answer. When all three are taken the result is empty.
std::string rowidName(const std::vector<TableInfo>& columns) {
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    bool shadowed =
        std::any_of(columns.begin(), columns.end(), [&](const TableInfo& c) { return equalsIgnoreCase(c.Name, name); });
    if (!shadowed) return name;
  }
  return "";
}

// The values each column's CHECK lists, for a choice in place of a free field.
// A definition that cannot be read leaves the columns without.
void addChoices(sqlite::Database& db, const std::string& table, std::vector<TableInfo>& columns) {
  auto create = DatabaseManager::GetCreateStatement(db, table);
  if (!create || !*create) return;
  for (auto& listed : listedChoices(**create)) {
    for (auto& column : columns) {
      // The first list of values found for a column stays; later ones for the same column are
      // ignored.
      if (equalsIgnoreCase(column.Name, listed.column) && column.Choices.empty()) column.Choices = listed.values;
    }
  }
}

}  // namespace

struct SchemaCache::State {
  std::mutex mu;
  Kept<TableColumns> shapes{kMaxTables};             // guarded by mu
  Kept<std::vector<TableSummary>> lists{kMaxFiles};  // guarded by mu
  // Atomic because it is raised outside mu.
  std::atomic<size_t> reads{0};

  // The kept answer under `key` while the schema is unchanged, else `read()`'s
  // (kept when it succeeds). See the header for the order of the reads.
  template <class T, class Read>
  Result<std::shared_ptr<const T>> get(Kept<T>& kept, sqlite::Database& db, const std::string& key, Read read) {
    auto fresh = [&]() -> Result<std::shared_ptr<const T>> {
      // Counts attempts, so a read that then fails is included.
      reads.fetch_add(1, std::memory_order_relaxed);
      auto value = read();
      if (!value) return fail(value.error());
      return std::make_shared<const T>(std::move(*value));
    };
    auto stamp = db.changeStamp();
    if (!stamp) return fresh();
    std::shared_ptr<const T> known;
    int64_t knownVersion = 0;
    {
      std::lock_guard lock(mu);
      if (auto* entry = kept.find(key)) {
        if (entry->stamp == *stamp) return entry->value;
        // Copied out because another thread may replace or evict the entry once the lock is
        // released.
        known = entry->value;
        knownVersion = entry->version;
      }
    }
    // Read before the schema itself. If the version goes from 3 to 4 in between, the new columns
    // are kept under 3 and the old stamp, so the next look sees 4 and reads again; the other order
    // could keep old columns under version 4.
    auto version = schemaVersion(db);
    if (!version) return fail(version.error());
    if (known && *version == knownVersion) {
      std::lock_guard lock(mu);
      // Puts a whole entry back instead of updating the old one, which may have been evicted since
      // the first lock.
      kept.put({key, *stamp, *version, known});
      return known;
    }
    auto value = fresh();
    // A failure leaves any earlier entry in place; its stamp and version no longer match, so the
    // next call tries again.
    if (!value) return value;
    std::lock_guard lock(mu);
    kept.put({key, *stamp, *version, *value});
    return value;
  }
};

SchemaCache::SchemaCache() : state_(std::make_unique<State>()) {}

SchemaCache::~SchemaCache() = default;

Result<std::shared_ptr<const TableColumns>> SchemaCache::table(sqlite::Database& db, const std::string& table) {
  std::string key = std::to_string(db.serial()) + ':' + table;
  return state_->get(state_->shapes, db, key, [&]() -> Result<TableColumns> {
    TableColumns shape;
    auto columns = DatabaseManager::GetTableSchema(db, table);
    if (!columns) return fail(columns.error());
    shape.columns = std::move(*columns);
    // Re-enters State::get on the other store. This works because mu is not held while a reader
    // runs; holding it would deadlock, as std::mutex is not recursive. With nothing kept, one call
    // to table therefore adds 2 to reads.
    auto summaries = tables(db);
    if (!summaries) return fail(summaries.error());
    auto it = std::find_if((*summaries)->begin(), (*summaries)->end(),
                           [&](const TableSummary& t) { return t.Name == table; });
    bool rowidTable = it != (*summaries)->end() && it->Type == "table" && !it->WithoutRowID;
    shape.view = it != (*summaries)->end() && it->Type == "view";
    if (it != (*summaries)->end() && it->Type == "table") addChoices(db, table, shape.columns);
    // Without columns the name could not be shadowed and would come out as "rowid", so an empty
    // shape is left without one.
    if (rowidTable && !shape.columns.empty()) shape.rowid = rowidName(shape.columns);
    // Needs the name "rowid" itself to be free: a keyless table with columns a and b qualifies,
    // but one with a column named rowid is read through "_rowid_" and does not.
    shape.keyedByRowid = shape.rowid == "rowid" && std::none_of(shape.columns.begin(), shape.columns.end(),
                                                                [](const TableInfo& c) { return c.PrimaryKey; });
    return shape;
  });
}

Result<std::shared_ptr<const std::vector<TableSummary>>> SchemaCache::tables(sqlite::Database& db) {
  // The serial alone is the key, as there is one list per open file; shapes live in a separate
  // store, so the two kinds of key cannot meet.
  return state_->get(state_->lists, db, std::to_string(db.serial()),
                     [&] { return DatabaseManager::ListTableSummaries(db); });
}

size_t SchemaCache::reads() const { return state_->reads.load(std::memory_order_relaxed); }

}  // namespace tessaly
