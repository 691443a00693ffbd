// The database registry and schema introspection, on real files.
#include "service/files/database_manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include "temp_dir.hpp"

using namespace tessaly;

namespace {

using testsupport::TempDir;

// Every kind of entry the introspection has to tell apart.
constexpr std::string_view kFixture = R"sql(
  CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x',
                     shout TEXT GENERATED ALWAYS AS (upper(name)) STORED);
  CREATE VIEW v_users AS SELECT id, name FROM users;
  CREATE VIRTUAL TABLE docs USING fts5(body);
  CREATE TABLE counters(id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER);
  CREATE TABLE kv(k TEXT PRIMARY KEY, v) WITHOUT ROWID;
  CREATE TABLE typed(a INTEGER, b TEXT) STRICT;
  CREATE TABLE "o'brien"(x);
  INSERT INTO counters(n) VALUES (1);
)sql";

// Runs the whole script on one leased connection. The lease ends on return, while the shared
// pointer keeps the database open for the caller. EXPECT is used because ASSERT cannot return from
// a function with a result.
std::shared_ptr<sqlite::Database> fixtureDb(const TempDir& dir) {
  auto db = sqlite::Database::open(dir.file("fixture.db"));
  EXPECT_TRUE(db);
  auto lease = (*db)->acquire();
  EXPECT_TRUE(lease);
  auto made = (*lease)->execScript(kFixture);
  EXPECT_TRUE(made) << made.error().message();
  return *db;
}

// Takes the list by value, so sorting leaves the caller's order alone; the listing test still
// needs that order afterwards.
std::vector<TableSummary> byName(std::vector<TableSummary> list) {
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return list;
}

}  // namespace

// Each limit belongs to the larger class: 50 MiB is 50 * 1024 * 1024 = 52,428,800 bytes and
// already "slow", one byte less is "direct". In the same way 500 MiB, 524,288,000 bytes, is the
// first "huge" size.
TEST(DatabaseManager, EvaluatesFileSizeAtTheBounds) {
  TempDir dir;
  struct Case {
    int64_t size;
    const char* category;
  } cases[] = {
      {0, "direct"}, {52'428'799, "direct"}, {52'428'800, "slow"}, {524'287'999, "slow"}, {524'288'000, "huge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string path = dir.file("sized.db");
    {
      // Creates the file, or empties the one from the previous case, because resize_file needs an
      // existing file.
      std::ofstream(path).flush();
    }
    std::filesystem::resize_file(path, static_cast<uintmax_t>(c.size));  // sparse: costs no disk
    EXPECT_EQ(DatabaseManager::EvaluateFileSize(path), c.category);
  }
  EXPECT_EQ(DatabaseManager::EvaluateFileSize(dir.file("missing.db")), "unknown");
}

TEST(DatabaseManager, OpenRegistersOnlyWorkingHandles) {
  TempDir dir;
  DatabaseManager dbs;

  // SQLite creates a missing file, so a new name opens as an empty database. It does not create
  // missing folders, which is why the deeper path below fails.
  auto fresh = dbs.Open("new", dir.file("new.db"));
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(dbs.Get("new"), *fresh);
  auto tables = DatabaseManager::ListTables(**fresh);
  ASSERT_TRUE(tables);
  EXPECT_TRUE(tables->empty());

  auto missingDir = dbs.Open("bad", dir.file("no/such/dir/x.db"));
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error().message(), "open database bad: unable to open database file");
  // A failed open must leave no entry behind under its id.
  EXPECT_EQ(dbs.Get("bad"), nullptr);

  // Not a database: the ping passes, the first listing fails.
  {
    std::ofstream(dir.file("notes.txt")) << "this is not a database file, only some text of sufficient length";
  }
  auto text = dbs.Open("text", dir.file("notes.txt"));
  ASSERT_TRUE(text);
  auto listed = DatabaseManager::ListTables(**text);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "list tables: file is not a database");
}

TEST(DatabaseManager, CloseIsOnceAndFinal) {
  TempDir dir;
  DatabaseManager dbs;
  // Closing an id that is not registered counts as success. The racing closers below rely on this:
  // whichever comes late must not report an error.
  EXPECT_TRUE(dbs.Close("unknown"));

  auto db = dbs.Open("id", dir.file("x.db"));
  ASSERT_TRUE(db);
  std::vector<std::thread> closers;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      if (!dbs.Close("id")) ++failures;
    });
  }
  // The joins come before the checks, so that each close has returned when the count and the
  // registry are read.
  for (auto& t : closers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(dbs.Get("id"), nullptr);
  // A caller that got the handle before the close sees the closed-database error.
  auto after = (*db)->exec("SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), ErrorKind::Closed);
}

TEST(DatabaseManager, ListsTablesViewsAndVirtualTablesWithoutInternals) {
  TempDir dir;
  auto db = fixtureDb(dir);
  const std::vector<TableSummary> want = {
      // Name, Type, WithoutRowID, Strict, Editable
      {"counters", "table", false, false, true}, {"docs", "virtual", false, false, true},
      {"kv", "table", true, false, true},        {"o'brien", "table", false, false, true},
      {"typed", "table", false, true, true},     {"users", "table", false, false, true},
      {"v_users", "view", false, false, false},
  };
  auto listed = DatabaseManager::ListTableSummaries(*db);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(byName(*listed), want);  // no docs_* shadow table, no sqlite_sequence or sqlite_schema

  auto names = DatabaseManager::ListTables(*db);
  ASSERT_TRUE(names);
  // Stops here on a difference in length, since the loop below indexes both lists with the same
  // position.
  ASSERT_EQ(names->size(), listed->size());
  for (size_t i = 0; i < names->size(); ++i) EXPECT_EQ((*names)[i], (*listed)[i].Name);

  // The schema-table fallback knows no flags and no shadow tables, sorts by name.
  auto fallback = DatabaseManager::listTableSummariesFromSchema(*db);
  ASSERT_TRUE(fallback);
  std::vector<std::string> fallbackNames;
  for (const auto& s : *fallback) {
    fallbackNames.push_back(s.Name);
    // Holds even for "kv" and "typed", which the full listing above reports with WithoutRowID and
    // Strict set.
    EXPECT_FALSE(s.WithoutRowID || s.Strict) << s.Name;
    if (s.Name == "docs") {
      EXPECT_EQ(s.Type, "virtual");
    }
    if (s.Name == "v_users") {
      EXPECT_FALSE(s.Editable);
    }
  }
  EXPECT_TRUE(std::is_sorted(fallbackNames.begin(), fallbackNames.end()));
  // "docs_data" is a table that FTS5 creates for its own storage; the full listing leaves it out,
  // the fallback does not. "sqlite_sequence" exists because "counters" uses AUTOINCREMENT, and
  // neither listing may show it.
  EXPECT_NE(std::find(fallbackNames.begin(), fallbackNames.end(), "docs_data"), fallbackNames.end());
  EXPECT_EQ(std::find(fallbackNames.begin(), fallbackNames.end(), "sqlite_sequence"), fallbackNames.end());
}

TEST(DatabaseManager, DescribesColumnsByTableKind) {
  TempDir dir;
  auto db = fixtureDb(dir);
  using Col = TableInfo;
  // The values after the default are the key flag, the position in the key, SQLite's hidden code,
  // the generated flag and Writable. A default is kept as SQL text, so the quotes of 'x' belong to
  // it.
  const Col id{0, "id", "INTEGER", false, std::nullopt, true, 1, 0, false, true};
  const Col name{1, "name", "TEXT", true, "'x'", false, 0, 0, false, true};
  // SQLite gives a stored generated column the hidden code 3. It is listed like the others but
  // cannot be written.
  const Col shout{2, "shout", "TEXT", false, std::nullopt, false, 0, 3, true, false};
  // A view's columns carry no key, no NOT NULL and no default.
  const Col viewId{0, "id", "INTEGER", false, std::nullopt, false, 0, 0, false, false};
  const Col viewName{1, "name", "TEXT", false, std::nullopt, false, 0, 0, false, false};
  // Works on a copy, so viewId and viewName stay read-only for the "v_users" row.
  auto writable = [](Col c) {
    c.Writable = true;
    return c;
  };
  struct Case {
    std::string table;
    std::string kind;
    std::vector<Col> columns;
  } cases[] = {
      {"users", "table", {id, name, shout}},
      {"v_users", "view", {viewId, viewName}},
      {"docs",
       "virtual",
       {{0, "body", "", false, std::nullopt, false, 0, 0, false, true},
        {1, "docs", "", false, std::nullopt, false, 0, 1, false, false},
        {2, "rank", "", false, std::nullopt, false, 0, 1, false, false}}},
      {"docs_data",
       "shadow",
       {{0, "id", "INTEGER", false, std::nullopt, true, 1, 0, false, false},
        {1, "block", "BLOB", false, std::nullopt, false, 0, 0, false, false}}},
      {"o'brien", "table", {{0, "x", "", false, std::nullopt, false, 0, 0, false, true}}},
      // Both kind lookups compare exactly, the pragma does not: a name that
      // differs only in letter case reads as a table with writable columns.
      {"V_USERS", "table", {writable(viewId), writable(viewName)}},
      {"nothing", "table", {}},
  };
  // The kind and the columns are checked together because the kind shows in Writable: columns of
  // views and shadow tables are never writable. In the virtual table only "body" is, as FTS5 adds
  // the hidden columns "docs" and "rank" itself. A name that does not exist is no error: it reads
  // as a "table" without columns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto kind = DatabaseManager::tableType(*db, c.table);
    ASSERT_TRUE(kind) << kind.error().message();
    EXPECT_EQ(*kind, c.kind);
    auto columns = DatabaseManager::GetTableSchema(*db, c.table);
    ASSERT_TRUE(columns) << columns.error().message();
    EXPECT_EQ(*columns, c.columns);
  }
}

TEST(DatabaseManager, ReportsSchemaErrorsWithTheirContext) {
  TempDir dir;
  auto db = fixtureDb(dir);
  // SQLite accepts a view over a missing table and looks the table up only when the view's columns
  // are needed. The creation therefore succeeds, and the error comes from GetTableSchema, which
  // puts the name of the view in front.
  ASSERT_TRUE(db->exec("CREATE VIEW broken AS SELECT a FROM gone"));
  auto columns = DatabaseManager::GetTableSchema(*db, "broken");
  ASSERT_FALSE(columns);
  EXPECT_EQ(columns.error().message(), "get schema for broken: no such table: main.gone");
}
