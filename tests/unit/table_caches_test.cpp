// The file's change stamp, the request watch, the bounds of the count and
// sorted-list caches, and the schema cache following the file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "service/caches/count_cache.hpp"
#include "service/caches/schema_cache.hpp"
#include "service/caches/sorted_pages.hpp"
#include "service/rows/query_watch.hpp"
#include "service/sqlite/database.hpp"
#include "temp_dir.hpp"

using namespace tessaly;
using testsupport::TempDir;

namespace {

std::shared_ptr<sqlite::Database> openCachedDb(const std::string& path) {
  auto db = sqlite::Database::open(path);
  EXPECT_TRUE(db) << db.error().message();
  return *db;
}

sqlite::ChangeStamp stampOf(sqlite::Database& db) {
  auto stamp = db.changeStamp();
  EXPECT_TRUE(stamp) << stamp.error().message();
  return stamp.value_or(sqlite::ChangeStamp{});
}

}  // namespace

TEST(ChangeStamp, MovesWithEveryCommitAndOnlyThen) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    auto db = openCachedDb(dir.file("s.db"));
    ASSERT_TRUE(db->exec(std::string("PRAGMA journal_mode=") + mode));
    ASSERT_TRUE(db->exec("CREATE TABLE t(x)"));
    auto before = stampOf(*db);
    ASSERT_TRUE(db->query("SELECT count(*) FROM t")->next());
    EXPECT_EQ(stampOf(*db), before) << "a read";

    // Another handle on the file (another program, as far as this one knows).
    auto other = openCachedDb(dir.file("s.db"));
    ASSERT_TRUE(other->exec("INSERT INTO t VALUES (1)"));
    auto afterOther = stampOf(*db);
    EXPECT_NE(afterOther, before) << "another connection's commit";

    // A write of ours through the gate.
    ASSERT_TRUE(db->write("INSERT INTO t VALUES (2)", {}));
    auto afterOurs = stampOf(*db);
    EXPECT_NE(afterOurs, afterOther);
    // A gate held without any commit still moves the stamp: whatever ran under it is unknown.
    {
      auto hold = db->gate().enter(sqlite::WriteGate::Clock::now() + std::chrono::seconds(1));
    }
    EXPECT_NE(stampOf(*db), afterOurs);

    ASSERT_TRUE(db->close());
    EXPECT_FALSE(db->changeStamp());
  }
}

TEST(QueryWatch, StopsWatchedStatementsOnceTheScopeEnds) {
  TempDir dir;
  auto db = openCachedDb(dir.file("w.db"));
  CancelScope scope;
  QueryWatch watch(scope);
  auto rows = db->query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  ASSERT_TRUE(rows);
  watch.watch(rows->interrupter());
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scope.cancel();
  });
  auto step = rows->next();
  canceller.join();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().kind(), ErrorKind::Interrupted);
  EXPECT_LT(took, std::chrono::milliseconds(1000));

  // A statement handed over after the end stops at once.
  auto late = db->query("SELECT 1");
  ASSERT_TRUE(late);
  watch.watch(late->interrupter());
  EXPECT_FALSE(late->next());
}

TEST(CountCache, CountsOncePerStateOfTheFile) {
  TempDir dir;
  auto db = openCachedDb(dir.file("c.db"));
  ASSERT_TRUE(db->exec("CREATE TABLE t(x)"));
  CountCache cache;
  int counted = 0;
  auto count = [&] {
    return cache.get(*db, "t", " WHERE x = ?", {int64_t{1}}, [&]() -> Result<int64_t> {
      ++counted;
      auto rows = db->query("SELECT count(*) FROM t WHERE x = ?", {int64_t{1}});
      if (!rows->next()) return fail(ErrorKind::Internal, "no row");
      return rows->stmt().columnInt(0);
    });
  };
  EXPECT_EQ(count().value_or(-1), 0);
  EXPECT_EQ(count().value_or(-1), 0);
  EXPECT_EQ(counted, 1);
  auto other = openCachedDb(dir.file("c.db"));
  ASSERT_TRUE(other->exec("INSERT INTO t VALUES (1), (1), (2)"));
  EXPECT_EQ(count().value_or(-1), 2);
  EXPECT_EQ(counted, 2);
  // Another value of the filter is another count; failures are not kept.
  int failures = 0;
  auto failing = [&] {
    return cache.get(*db, "t", " WHERE x = ?", {std::string("1")}, [&]() -> Result<int64_t> {
      ++failures;
      return fail(ErrorKind::Busy, "database is locked");
    });
  };
  EXPECT_FALSE(failing());
  EXPECT_FALSE(failing());
  EXPECT_EQ(failures, 2);

  // However many counts are asked for, at most kMaxEntries are kept.
  for (size_t i = 0; i < CountCache::kMaxEntries + 50; ++i) {
    ASSERT_TRUE(cache.get(*db, "t", " WHERE x = ?", {int64_t(i)}, [] { return Result<int64_t>(0); }));
  }
  EXPECT_EQ(cache.size(), CountCache::kMaxEntries);
}

TEST(SortedPages, KeepsOneListPerSortAndOnlyForSortsNoIndexServes) {
  TempDir dir;
  auto db = openCachedDb(dir.file("p.db"));
  ASSERT_TRUE(db->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, k REAL, j INTEGER)"));
  ASSERT_TRUE(db->exec("CREATE INDEX t_j ON t(j)"));
  ASSERT_TRUE(
      db->exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000)"
               " INSERT INTO t SELECT i * 5000000000, (i * 37) % 101, i % 7 FROM c"));
  CancelScope scope;
  QueryWatch watch(scope);
  SortedPages pages;
  size_t before = pages.bytes();
  auto first = pages.page(*db, watch, {"t", "rowid", {{"k", false}}, "", {}}, 0, 10, 1000);
  ASSERT_TRUE(first);
  // Row ids beyond 32 bits are kept whole.
  EXPECT_EQ(pages.bytes() - before, 1000 * sizeof(int64_t));
  auto deep = pages.page(*db, watch, {"t", "rowid", {{"k", true}}, "", {}}, 990, 50, 1000);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->params.size(), 10u);
  EXPECT_EQ(pages.bytes() - before, 1000 * sizeof(int64_t)) << "both directions share one list";
  // Two keys: a sort and its exact reverse (every direction flipped) share one list.
  ASSERT_TRUE(pages.page(*db, watch, {"t", "rowid", {{"k", true}, {"j", false}}, "", {}}, 0, 10, 1000));
  ASSERT_TRUE(pages.page(*db, watch, {"t", "rowid", {{"k", false}, {"j", true}}, "", {}}, 0, 10, 1000));
  EXPECT_EQ(pages.bytes() - before, 2 * 1000 * sizeof(int64_t));
  EXPECT_FALSE(pages.page(*db, watch, {"t", "rowid", {{"j", false}}, "", {}}, 0, 10, 1000))
      << "an index gives the order";
  EXPECT_FALSE(pages.page(*db, watch, {"t", "rowid", {{"k", false}}, "", {}}, 1000, 10, 1000)) << "past the end";
  // A list that does not hold the counted rows (the file changed since) is not used.
  EXPECT_FALSE(pages.page(*db, watch, {"t", "rowid", {{"k", false}}, " WHERE j = 1", {}}, 0, 10, 999));
  // A list that could fit neither in memory nor on disk is not even read.
  EXPECT_FALSE(pages.page(*db, watch, {"t", "rowid", {{"k", false}}, " WHERE j = 2", {}}, 0, 10,
                          int64_t(SortedPages::kMaxSpillBytes / sizeof(int64_t) + 1)));
  EXPECT_EQ(pages.spilledBytes(), 0u);
}

namespace {

// Mappings and open files of this process in `dir`.
size_t filesUsedIn(const std::string& dir) {
  size_t n = 0;
  std::ifstream in("/proc/self/maps");
  for (std::string line; std::getline(in, line);) n += line.find(dir) != std::string::npos;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    n += std::filesystem::read_symlink(fd.path(), ignored).string().starts_with(dir);
  }
  return n;
}

// The row ids of a statement's rows, in order.
std::vector<int64_t> ids(sqlite::Database& db, const std::string& sql, const std::vector<sqlite::Value>& params) {
  std::vector<int64_t> out;
  auto rows = db.query(sql, params);
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return out;
  while (auto row = rows->next()) {
    if (!*row) break;
    out.push_back(rows->stmt().columnInt(0));
  }
  return out;
}

}  // namespace

TEST(SortedPages, SpillsListsBeyondMemoryToFilesThatGoWhenDropped) {
  TempDir dir;
  auto db = openCachedDb(dir.file("p.db"));
  ASSERT_TRUE(db->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, k, j INTEGER)"));
  // Keys of every kind (NULL, text, real, integer) with ties; ids beyond 32 bits from row 1500 on.
  ASSERT_TRUE(
      db->exec("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000)"
               " INSERT INTO t SELECT CASE WHEN i < 1500 THEN i ELSE i * 5000000000 END, CASE i % 7 WHEN 0 THEN NULL"
               " WHEN 1 THEN 'x' || (i % 5) WHEN 2 THEN (i % 9) / 2.0 ELSE (i * 37) % 101 END, i % 13 FROM c"));
  std::string spillDir = dir.file("spill");
  CancelScope scope;
  QueryWatch watch(scope);
  // No list fits in memory; one of 2000 rows fits on disk, two do not.
  auto pages = std::make_unique<SortedPages>(SortedPagesLimits{64, 3000 * sizeof(int64_t), spillDir});

  struct Walk {
    SortedListing listing;
    std::string orderSql;
  } walks[] = {
      {{"t", "rowid", {{"k", false}}, "", {}}, "k, rowid"},
      {{"t", "rowid", {{"k", true}}, "", {}}, "k DESC, rowid DESC"},
      {{"t", "rowid", {{"k", true}, {"j", false}}, " WHERE j > ?", {int64_t{2}}}, "k DESC, j, rowid DESC"},
      {{"t", "rowid", {{"k", false}, {"j", true}}, " WHERE j > ?", {int64_t{2}}}, "k, j DESC, rowid"},
  };
  for (const auto& walk : walks) {
    SCOPED_TRACE(walk.orderSql);
    std::string plain = "SELECT id FROM t" + walk.listing.filterSql + " ORDER BY " + walk.orderSql;
    auto all = ids(*db, plain, walk.listing.params);
    auto total = int64_t(all.size());
    for (int64_t offset : {int64_t{0}, int64_t{1}, total / 2, total - 50, total - 7}) {
      SCOPED_TRACE(offset);
      auto page = pages->page(*db, watch, walk.listing, offset, 50, total);
      ASSERT_TRUE(page);
      std::vector<int64_t> want(all.begin() + offset, all.begin() + std::min(total, offset + 50));
      EXPECT_EQ(ids(*db, page->sql, page->params), want);
    }
    EXPECT_EQ(pages->bytes(), 0u);
    EXPECT_EQ(pages->spilledBytes(), size_t(total) * sizeof(int64_t)) << "one list, on disk, for both directions";
    // The filtered list has no room beside the other: dropping that took its file along.
    EXPECT_EQ(filesUsedIn(spillDir), 1u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(spillDir)) << "the list's file has no name";

  // A change of the file: the list is read again and follows it.
  ASSERT_TRUE(db->write("UPDATE t SET k = -1 WHERE id = 1000", {}));
  auto all = ids(*db, "SELECT id FROM t ORDER BY k, rowid", {});
  auto page = pages->page(*db, watch, walks[0].listing, 0, 50, int64_t(all.size()));
  ASSERT_TRUE(page);
  EXPECT_EQ(ids(*db, page->sql, page->params), std::vector<int64_t>(all.begin(), all.begin() + 50));
  EXPECT_EQ(filesUsedIn(spillDir), 1u) << "the stale list's file is gone";

  // A list too long for the disk budget is served uncached and leaves the kept one alone.
  EXPECT_FALSE(pages->page(*db, watch, {"t", "rowid", {{"k", false}}, " WHERE j >= ?", {int64_t{0}}}, 0, 50, 4000));
  EXPECT_EQ(pages->lists(), 1u);
  pages.reset();
  EXPECT_EQ(filesUsedIn(spillDir), 0u);
}

TEST(SchemaCache, FollowsSchemaChangesOfAnotherConnectionAndReadsNothingForRowChanges) {
  TempDir dir;
  auto db = openCachedDb(dir.file("s.db"));
  ASSERT_TRUE(db->exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b)"));
  SchemaCache cache;
  auto names = [&](const std::string& table) {
    auto shape = cache.table(*db, table);
    EXPECT_TRUE(shape) << shape.error().message();
    std::string out;
    for (const auto& c : (*shape)->columns) out += c.Name + " ";
    return out + "| " + (*shape)->rowid;
  };
  EXPECT_EQ(names("t"), "a b | rowid");
  size_t reads = cache.reads();
  auto kept = *cache.table(*db, "t");
  EXPECT_EQ(cache.reads(), reads) << "the same state answers from the cache";

  // Another program's row changes move the change stamp, not the schema version.
  auto other = openCachedDb(dir.file("s.db"));
  ASSERT_TRUE(other->exec("INSERT INTO t VALUES (1, 2)"));
  ASSERT_TRUE(db->write("INSERT INTO t VALUES (2, 3)", {}));
  EXPECT_EQ(*cache.table(*db, "t"), kept);
  EXPECT_EQ(cache.reads(), reads);

  // Its schema changes are seen at the next look, the table list's too.
  ASSERT_TRUE(other->exec("ALTER TABLE t ADD COLUMN rowid"));
  EXPECT_EQ(names("t"), "a b rowid | _rowid_");
  EXPECT_GT(cache.reads(), reads);
  ASSERT_TRUE(other->exec("CREATE TABLE w(k PRIMARY KEY) WITHOUT ROWID"));
  ASSERT_TRUE(other->exec("CREATE VIEW v AS SELECT a FROM t"));
  auto tables = cache.tables(*db);
  ASSERT_TRUE(tables);
  std::set<std::string> listed;
  for (const auto& t : **tables) listed.insert(t.Name + ":" + t.Type);
  EXPECT_EQ(listed, (std::set<std::string>{"t:table", "v:view", "w:table"}));
  EXPECT_EQ(names("w"), "k | ");
  EXPECT_EQ(names("v"), "a | ");
  ASSERT_TRUE(other->exec("DROP TABLE t"));
  EXPECT_EQ(names("t"), "| ");
}
