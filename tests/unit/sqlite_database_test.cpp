// The SQL access layer against real database files in a temporary directory.
#include "service/sqlite/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "service/sqlite/quote.hpp"
#include "temp_dir.hpp"

using namespace tessaly;
using namespace tessaly::sqlite;

namespace {

using testsupport::TempDir;

// Callers declare their TempDir before this handle, so the handle is destroyed first.
std::shared_ptr<Database> openDb(const std::string& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db) << db.error().message();
  return *db;
}

// The query takes a lease of its own, so while a test holds another lease this counts only what
// that one has committed.
int64_t countRows(Database& db, std::string_view table) {
  auto rows = db.query("SELECT count(*) FROM " + quoteIdent(table));
  EXPECT_TRUE(rows);
  auto more = rows->next();
  EXPECT_TRUE(more && *more);
  return rows->stmt().columnInt(0);
}

// Ends a lease (or the Rows holding one) held in a Result.
template <class T>
void giveBack(Result<T>& held) {
  // The pair ends the held object in mid-test instead of at the end of the scope. Constructing an
  // error in its place leaves a live Result for the normal destructor to end later.
  std::destroy_at(&held);  // Rows cannot be assigned: they end in a fixed order
  std::construct_at(&held, std::unexpected(Error()));
}

// Runs until interrupted: a recursive count without an end.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

}  // namespace

// Each function doubles only the quote it wraps with: a"b'c as an identifier keeps its single
// quote, and o'brien"x as a literal keeps its double quote.
TEST(SqliteQuote, DoublesTheirOwnQuoteOnly) {
  EXPECT_EQ(quoteIdent(R"(a"b'c)"), R"("a""b'c")");
  EXPECT_EQ(quoteIdent(""), R"("")");
  EXPECT_EQ(quoteLiteral(R"(o'brien"x)"), R"('o''brien"x')");
}

TEST(SqliteStatement, BindsValuesByKindAndReadsThemBack) {
  TempDir dir;
  auto db = openDb(dir.file("kinds.db"));
  // The integer is -(2^53 + 1), which a double cannot hold, so a detour through floating point
  // would change it. The explicit length 3 keeps the bytes after a NUL in the text and blob cases.
  struct Case {
    const char* label;
    Value value;
    const char* storage;
    ColumnType type;
  } cases[] = {
      {"null", std::monostate{}, "null", ColumnType::Null},
      {"integer", int64_t{-9'007'199'254'740'993}, "integer", ColumnType::Integer},
      {"real", 1.5, "real", ColumnType::Float},
      {"empty text is text, not null", std::string(), "text", ColumnType::Text},
      {"text with a NUL byte keeps its length", std::string("a\0b", 3), "text", ColumnType::Text},
      {"empty blob is a blob, not null", Blob{}, "blob", ColumnType::Blob},
      {"binary blob", Blob{std::string("\xff\x00\x01", 3)}, "blob", ColumnType::Blob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both columns use the same parameter ?1: typeof shows the storage class the engine received,
    // and the second column brings the value back for comparison.
    auto rows = db->query("SELECT typeof(?1), ?1", {c.value});
    ASSERT_TRUE(rows) << rows.error().message();
    auto more = rows->next();
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(rows->stmt().columnText(0), c.storage);
    EXPECT_EQ(rows->stmt().columnType(1), c.type);
    EXPECT_EQ(rows->stmt().columnValue(1), c.value);
  }
}

TEST(SqliteStatement, RefusesAWrongNumberOfParameters) {
  TempDir dir;
  auto db = openDb(dir.file("params.db"));
  // One placeholder is given no value, then two. Both must fail in query(), before a row is read,
  // since SQLite itself would take an unbound parameter as NULL.
  for (const auto& params : {std::vector<Value>{}, std::vector<Value>{int64_t{1}, int64_t{2}}}) {
    auto rows = db->query("SELECT ?", params);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind(), ErrorKind::InvalidInput);
  }
}

TEST(SqliteConnection, RunsAMultiStatementTextOneStatementAtATime) {
  TempDir dir;
  auto db = openDb(dir.file("script.db"));
  {
    // The statements are declared after the lease, so they are destroyed before the connection
    // goes back.
    auto lease = db->acquire();
    ASSERT_TRUE(lease);
    std::string_view text = "CREATE TABLE t(x);INSERT INTO t VALUES (1); /* trailing comment */ ";
    size_t tail = 0;
    // The tail is the offset just past the first semicolon, here 18, where a caller would go on
    // with the next statement.
    auto first = (*lease)->prepare(text, &tail);
    ASSERT_TRUE(first);
    EXPECT_EQ(text.substr(0, tail), "CREATE TABLE t(x);");
    auto last = (*lease)->prepare(" /* only a comment */ ");
    ASSERT_TRUE(last);
    // Text without any SQL is no error: it gives an empty statement whose step reports no row.
    EXPECT_TRUE(last->empty());
    EXPECT_EQ(last->step(), false);
  }
  auto lease = db->acquire();
  ASSERT_TRUE(lease);
  auto script = (*lease)->execScript("CREATE TABLE u(x); INSERT INTO u VALUES (1), (2); INSERT INTO u VALUES (3);  ");
  ASSERT_TRUE(script) << script.error().message();
  // The count is that of the last statement, which inserted one row, not the three of the whole
  // script.
  EXPECT_EQ(script->changes, 1);
  EXPECT_EQ(script->lastInsertId, 3);

  // The missing table stops the script at its second statement, so the third never runs: u holds
  // 1, 2, 3 and 4.
  auto failed =
      (*lease)->execScript("INSERT INTO u VALUES (4); INSERT INTO nowhere VALUES (5); INSERT INTO u VALUES (6)");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no such table: nowhere");
  EXPECT_EQ(countRows(*db, "u"), 4);  // the statement before the failure kept its effect
}

// A script runner steps through a long text one statement at a time: each
// step must cost that statement, not the rest of the text.
TEST(SqliteConnection, PreparesInPlaceReadingTheFirstStatementOnly) {
  TempDir dir;
  auto db = openDb(dir.file("in_place.db"));
  auto lease = db->acquire();
  ASSERT_TRUE(lease);
  Connection& conn = lease->conn();
  // The limit makes reading too far visible: the script is over 4000 bytes long, so it can pass
  // only if the statement alone is measured.
  sqlite3_limit(conn.raw(), SQLITE_LIMIT_SQL_LENGTH, 64);
  std::string script = "SELECT 1;";
  while (script.size() < 4096) script += " SELECT 2;";
  // This is the offset of the NUL added next: 9 bytes and then 409 times 10 make 4099.
  const size_t statements = script.size();
  script += std::string("\0 SELECT 3;", 11);  // the engine's end; never looked at

  size_t tail = 0;
  auto first = conn.prepareInPlace(script.c_str(), &tail);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(tail, 9u);
  EXPECT_EQ(first->step(), true);
  EXPECT_EQ(first->columnInt(0), 1);
  // Ten bytes before the NUL starts the last " SELECT 2;". The tail counts from the pointer passed
  // in, leading space included, hence 10 and not 4099.
  auto last = conn.prepareInPlace(script.c_str() + statements - 10, &tail);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(tail, 10u);

  // The limit judges the statement; prepare() copies and judges the whole text.
  const std::string longOne = "SELECT '" + std::string(64, 'x') + "'; SELECT 1;";
  auto inPlace = conn.prepareInPlace(longOne.c_str());
  // These 100 bytes hold only short statements, yet prepare() refuses them as a whole; in longOne
  // the first statement alone exceeds 64 bytes.
  auto copied = conn.prepare(std::string_view(script).substr(0, 100));
  for (const auto* prepared : {&inPlace, &copied}) {
    ASSERT_FALSE(*prepared);
    EXPECT_EQ(prepared->error().kind(), ErrorKind::TooBig) << prepared->error().message();
  }
  // This text is also far over the limit, so the message shows that the NUL check comes first.
  auto refused = conn.prepare(script);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SQL text or a name in it contains a NUL byte");
}

TEST(SqliteDatabase, FileNamesAreNeverUris) {
  TempDir dir;
  char* old = ::getcwd(nullptr, 0);
  // The name must begin with "file:" to look like a URI, which an absolute path would not, so the
  // test works from inside the directory.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  {
    // As a URI this would open "plain.db" read-only; as a file name it is a new writable file.
    auto db = Database::open("file:plain.db?mode=ro");
    ASSERT_TRUE(db) << db.error().message();
    // Creating a table proves that the mode=ro part had no effect.
    ASSERT_TRUE((*db)->exec("CREATE TABLE t(x)"));
  }
  ASSERT_EQ(::chdir(old), 0);
  std::free(old);
  EXPECT_TRUE(std::filesystem::exists(dir.file("file:plain.db?mode=ro")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("plain.db")));
}

TEST(SqliteDatabase, KeepsAtMostMaxIdleConnections) {
  TempDir dir;
  auto db = openDb(dir.file("pool.db"));
  // Two leases more than the pool keeps, all held at once, so that giving them back leaves a
  // surplus to close.
  constexpr size_t kLeases = Database::kMaxIdle + 2;
  {
    std::vector<Lease> leases;
    for (size_t i = 0; i < kLeases; ++i) {
      auto lease = db->acquire();
      ASSERT_TRUE(lease);
      leases.push_back(std::move(*lease));
    }
    EXPECT_EQ(db->stats().open, kLeases);
    EXPECT_EQ(db->stats().idle, 0u);
  }
  // The vector has ended and returned its leases: the two surplus connections are closed, and
  // those still open are all idle.
  EXPECT_EQ(db->stats().open, Database::kMaxIdle);
  EXPECT_EQ(db->stats().idle, Database::kMaxIdle);
}

TEST(SqliteDatabase, ClosedHandleRefusesNewWorkButLetsRunningWorkFinish) {
  TempDir dir;
  auto db = openDb(dir.file("closed.db"));
  ASSERT_TRUE(db->exec("CREATE TABLE t(x)"));
  auto held = db->acquire();
  ASSERT_TRUE(held);
  // Closing does not wait for the held lease; this same thread gives it back only later.
  ASSERT_TRUE(db->close());
  EXPECT_TRUE(db->close());  // closing twice is fine

  auto lease = db->acquire();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().kind(), ErrorKind::Closed);
  EXPECT_EQ(lease.error().message(), "sql: database is closed");
  EXPECT_EQ(db->exec("SELECT 1").error().message(), "sql: database is closed");

  EXPECT_TRUE((*held)->execScript("INSERT INTO t VALUES (1)"));
  giveBack(held);
  // Returned after the close, the connection is closed too instead of going to the pool.
  EXPECT_EQ(db->stats().open, 0u);
}

TEST(SqliteDatabase, WriteWaitsForALockUntilItClearsOrTheLeaseIsInterrupted) {
  TempDir dir;
  auto db = openDb(dir.file("locked.db"));
  ASSERT_TRUE(db->exec("CREATE TABLE t(x)"));
  {
    auto writer = db->acquire();
    ASSERT_TRUE(writer);
    // BEGIN IMMEDIATE takes the write lock at once, so the insert below has to wait for the COMMIT
    // from the other thread.
    ASSERT_TRUE((*writer)->execScript("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE((*writer)->execScript("COMMIT"));
    });
    auto start = std::chrono::steady_clock::now();
    auto waited = db->exec("INSERT INTO t VALUES (2)");
    release.join();
    EXPECT_TRUE(waited) << waited.error().message();
    // The bound is below the 300 ms sleep because the thread may have begun it before the clock
    // was read.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  }
  {
    auto writer = db->acquire();
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->execScript("BEGIN IMMEDIATE; INSERT INTO t VALUES (3)"));
    auto blocked = db->acquire();
    ASSERT_TRUE(blocked);
    std::thread stop([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      blocked->interrupter()->interrupt();
    });
    auto start = std::chrono::steady_clock::now();
    auto result = (*blocked)->execScript("INSERT INTO t VALUES (4)");
    stop.join();
    ASSERT_FALSE(result);
    // A wait cut short by an interrupt still counts as Busy, since the lock was what held the
    // statement up.
    EXPECT_TRUE(result.error().is(ErrorKind::Busy)) << result.error().message();
    // Ending in under half the busy wait shows that the interrupt ended it, not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, Connection::kBusyWait / 2);
    // The writer goes back still inside its transaction.
  }
  // It was closed rather than pooled, which rolled the transaction back and
  // released the lock instead of keeping it while idle.
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (5)"));
  // The rows are 1, 2 and 5: 3 was rolled back and 4 never got the lock.
  EXPECT_EQ(countRows(*db, "t"), 3);
}

TEST(SqliteDatabase, OneWriteGatePerFileWhateverThePath) {
  TempDir dir;
  auto first = openDb(dir.file("gate.db"));
  ::symlink(dir.file("gate.db").c_str(), dir.file("link.db").c_str());
  auto second = openDb(dir.file("./link.db"));  // through a link, with a dot segment
  auto other = openDb(dir.file("other.db"));
  // Comparing addresses shows that both handles share one gate object, not merely equal ones.
  EXPECT_EQ(&first->gate(), &second->gate());
  EXPECT_NE(&first->gate(), &other->gate());

  auto far = WriteGate::Clock::now() + std::chrono::seconds(10);
  auto held = first->gate().enter(far);
  ASSERT_TRUE(held);
  auto start = std::chrono::steady_clock::now();
  // The gate is not re-entrant: this thread already holds it through the first handle, and still
  // the entry waits out its deadline and fails.
  auto busy = second->gate().enter(WriteGate::Clock::now() + std::chrono::milliseconds(100));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(ErrorKind::Busy));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  // The stop callback ends the wait long before the far deadline, and the error kind tells this
  // from a timeout.
  auto stopped = second->gate().enter(far, [] { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(ErrorKind::Interrupted));
  EXPECT_TRUE(other->gate().enter(far));
}

TEST(SqliteDatabase, InterruptStopsTheLeaseAndOnlyIt) {
  TempDir dir;
  auto db = openDb(dir.file("interrupt.db"));

  // While a statement runs.
  auto rows = db->query(kEndless);
  ASSERT_TRUE(rows);
  auto interrupter = rows->interrupter();
  // The interrupter is captured by value and used again below, after its lease has ended.
  std::thread canceller([interrupter] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    interrupter->interrupt();
  });
  auto step = rows->next();
  canceller.join();
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(step.error().message(), "interrupted");
  giveBack(rows);

  // A late interrupt reaches nothing: the connection now serves someone
  // else, whose statement runs on to its end.
  {
    // The count has to be long enough to be still running when the late interrupt comes after 20
    // ms, or the test would show nothing.
    auto next = db->query(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3000000) SELECT count(*) FROM c");
    ASSERT_TRUE(next);
    std::thread late([interrupter] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      interrupter->interrupt();
    });
    auto counted = next->next();
    late.join();
    ASSERT_TRUE(counted) << counted.error().message();
    EXPECT_EQ(next->stmt().columnInt(0), 3000000);
  }

  // Before the statement starts: the engine alone would forget this one.
  auto early = db->query("SELECT 1");
  ASSERT_TRUE(early);
  early->interrupter()->interrupt();
  EXPECT_EQ(early->next().error().kind(), ErrorKind::Interrupted);
  giveBack(early);

  // Between the statements of a script.
  auto lease = db->acquire();
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->execScript("CREATE TABLE t(x)"));
  // The interrupt stays with the lease while nothing runs, so the next script fails before its
  // first insert and the table stays empty.
  lease->interrupter()->interrupt();
  EXPECT_EQ((*lease)->execScript("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)").error().kind(),
            ErrorKind::Interrupted);
  // The interrupt ends with its lease, so the count below, on a new one, runs normally.
  giveBack(lease);
  EXPECT_EQ(countRows(*db, "t"), 0);
}
