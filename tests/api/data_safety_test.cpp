// What keeps data safe through the real binary: saves while edits run,
// write-ahead-log files shared with another program, damaged files, locks,
// time limits, cancellation and transactions left open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "service/sqlite/database.hpp"
#include "util/text.hpp"

using namespace apitest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string openId(Server& server, const std::string& path) {
  auto open = server.request("POST", "/api/databases/open", "{\"path\":\"" + path + "\"}");
  std::string id = dbIdOf(open);
  if (id.empty()) ADD_FAILURE() << open.status << " " << open.body;
  return id;
}

struct StressFigures {
  int acknowledged = 0;  // inserts and updates answered as done
  int refused = 0;       // answered as failed (allowed: nothing was promised)
  int found = 0;         // acknowledged writes present in the file afterwards
  int saves = 0;
  int failedSaves = 0;
};

// Writers insert and update rows through the row endpoint of each ID while
// a saver saves them in turn; afterwards every acknowledged write must be in
// the file and the file must be sound.
StressFigures stress(Server& server, const std::string& file, const std::vector<std::string>& ids,
                     std::chrono::milliseconds duration) {
  StressFigures figures;
  std::mutex mu;
  std::map<std::string, std::pair<int, int>> expected;  // k -> (v as last acknowledged, writes acknowledged)
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (size_t w = 0; w < ids.size() * 2; ++w) {
    threads.emplace_back([&, w] {
      const std::string rows = "/api/databases/" + ids[w % ids.size()] + "/tables/w/rows";
      for (int n = 0; !stop; ++n) {
        std::string k = "w" + std::to_string(w) + "-" + std::to_string(n);
        auto insert = server.request("POST", rows, "{\"data\":{\"k\":\"" + k + "\",\"v\":" + std::to_string(n) + "}}");
        std::lock_guard lock(mu);
        if (insert.status != 201) {
          ++figures.refused;
          continue;
        }
        ++figures.acknowledged;
        expected[k] = {n, 1};
        if (n % 3 != 0) continue;
        mu.unlock();
        auto update = server.request("PUT", rows,
                                     "{\"data\":{\"v\":" + std::to_string(-n) + "},\"filters\":{\"k\":\"" + k + "\"}}");
        mu.lock();
        if (update.status == 200 && update.body.find("\"updated\":1") != std::string::npos) {
          ++figures.acknowledged;
          expected[k] = {-n, 2};
        } else {
          ++figures.refused;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (size_t n = 0; !stop; ++n) {
      auto save = server.request("POST", "/api/databases/" + ids[n % ids.size()] + "/save");
      std::lock_guard lock(mu);
      if (save.status == 200) ++figures.saves;
      else ++figures.failedSaves;
    }
  });
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(sqliteQuery(file, "PRAGMA integrity_check;"), "ok\n");
  std::string dump = sqliteQuery(file, "SELECT k || '=' || v FROM w;");
  std::map<std::string, int> stored;
  static const std::regex line("([^=\\n]+)=(-?\\d+)");
  for (std::sregex_iterator it(dump.begin(), dump.end(), line), end; it != end; ++it) {
    stored[(*it)[1]] = std::stoi((*it)[2]);
  }
  for (const auto& [k, want] : expected) {
    auto [v, writes] = want;
    auto it = stored.find(k);
    if (it == stored.end()) {
      ADD_FAILURE() << "acknowledged row " << k << " is missing";
    } else if (it->second != v) {
      ADD_FAILURE() << "row " << k << " has " << it->second << ", acknowledged " << v;
    } else {
      figures.found += writes;
    }
  }
  return figures;
}

}  // namespace

TEST(DataSafety, SavesWhileEditsRunLoseNothing) {
  struct Case {
    std::string name;
    std::string pragma;
    int ids;
  } cases[] = {
      {"rollback journal", "", 1}, {"write-ahead log", "PRAGMA journal_mode=WAL;", 1}, {"two IDs on one file", "", 2}};
  Server server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "stress-" + std::to_string(&c - cases) + ".db";
    std::string file = server.dataDir() + "/test-user/" + name;
    makeDatabase(file, c.pragma + "CREATE TABLE w(id INTEGER PRIMARY KEY, k TEXT UNIQUE NOT NULL, v INTEGER);");
    std::vector<std::string> ids;
    for (int i = 0; i < c.ids; ++i) ids.push_back(openId(server, name));
    // TESSALY_STRESS_MS runs it longer (the figures in the log).
    const char* ms = std::getenv("TESSALY_STRESS_MS");
    auto figures = stress(server, file, ids, std::chrono::milliseconds(ms && *ms ? std::atoi(ms) : 2500));
    std::printf("[ figures  ] %s: %d writes acknowledged, %d found, %d refused, %d saves (%d failed)\n", c.name.c_str(),
                figures.acknowledged, figures.found, figures.refused, figures.saves, figures.failedSaves);
    EXPECT_GT(figures.saves, 3);
    EXPECT_EQ(figures.failedSaves, 0);
    EXPECT_EQ(figures.refused, 0);  // writes of ours wait for each other and for saves instead of failing
    EXPECT_EQ(figures.found, figures.acknowledged);
    if (!c.pragma.empty()) {
      EXPECT_EQ(sqliteQuery(file, "PRAGMA journal_mode;"), "wal\n");
    }
    EXPECT_FALSE(fs::exists(file + ".tessaly.tmp"));
  }
}

TEST(DataSafety, WalFileSharedWithAnotherProgramSurvivesSaves) {
  Server server;
  std::string file = server.dataDir() + "/test-user/shared.db";
  makeDatabase(file, "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, who TEXT);");
  // This test process is the other program: it keeps the file open throughout.
  auto other = tessaly::sqlite::Database::open(file);
  ASSERT_TRUE(other);
  auto held = (*other)->acquire();
  ASSERT_TRUE(held);
  std::string id = openId(server, "shared.db");
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE((*other)->exec("INSERT INTO t(who) VALUES ('other')"));
    auto insert = server.request("POST", "/api/databases/" + id + "/tables/t/rows", "{\"data\":{\"who\":\"server\"}}");
    ASSERT_EQ(insert.status, 201) << insert.body;
    auto save = server.request("POST", "/api/databases/" + id + "/save");
    ASSERT_EQ(save.status, 200) << save.body;
    auto seen = server.get("/api/databases/" + id + "/tables/t/rows");
    EXPECT_NE(seen.body.find("\"total\":" + std::to_string(2 * round + 2)), std::string::npos) << seen.body;
  }
  auto rows = (*other)->query("SELECT count(*) FROM t");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->next().value_or(false));
  EXPECT_EQ(rows->stmt().columnInt(0), 8);  // the other program sees the server's rows too
  EXPECT_EQ(sqliteQuery(file, "PRAGMA journal_mode; PRAGMA integrity_check; SELECT who, count(*) FROM t GROUP BY who;"),
            "wal\nok\nother|4\nserver|4\n");
}

TEST(DataSafety, DamagedFileNeverLooksComplete) {
  Server server;
  std::string file = server.dataDir() + "/test-user/damaged.db";
  makeDatabase(file,
               "PRAGMA page_size=4096; CREATE TABLE big(id INTEGER PRIMARY KEY, pad TEXT);"
               "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000)"
               " INSERT INTO big SELECT i, hex(randomblob(100)) FROM c;");
  // The last page holds the last rows (the table's root is page 2): garbage
  // there is met half-way through a scan.
  auto size = fs::file_size(file);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 4096));
    std::string garbage(4096, '\xff');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  std::string id = openId(server, "damaged.db");
  for (std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    auto exported = server.get("/api/databases/" + id + "/export?format=" + format +
                               "&sql=" + tessaly::percentEncode("SELECT * FROM big"));
    EXPECT_EQ(exported.status, 200);  // the first rows were on their way before the damage showed
    EXPECT_FALSE(exported.complete) << exported.body.size() << " bytes";
    EXPECT_GT(exported.body.size(), 10'000u);
  }
  auto page = server.get("/api/databases/" + id + "/tables/big/rows?pageSize=1000&page=2");
  EXPECT_EQ(page.status, 500);
  EXPECT_NE(page.body.find("malformed"), std::string::npos) << page.body;
  // The list still answers, and marks the damaged table instead of showing it empty.
  auto list = server.get("/api/databases/" + id + "/tables");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body,
            "[{\"name\":\"big\",\"rowCount\":0,\"countError\":\"count rows for big: database disk image is "
            "malformed\"}]\n");
  EXPECT_NE(server.log().find("export failed after the first rows"), std::string::npos);
}

TEST(DataSafety, LocksHeldElsewhereAreWaitedForThenNamed) {
  Server server;
  std::string file = server.dataDir() + "/test-user/locked.db";
  makeDatabase(file, "CREATE TABLE t(x);");
  std::string id = openId(server, "locked.db");
  auto other = tessaly::sqlite::Database::open(file);
  ASSERT_TRUE(other);
  {
    // A short lock: the write waits for it instead of failing.
    auto lease = (*other)->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->execScript("BEGIN EXCLUSIVE; INSERT INTO t VALUES ('other')"));
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_TRUE((*lease)->execScript("COMMIT"));
    });
    auto insert = server.request("POST", "/api/databases/" + id + "/tables/t/rows", "{\"data\":{\"x\":\"server\"}}");
    release.join();
    EXPECT_EQ(insert.status, 201) << insert.body;
  }
  {
    // A lock that does not clear: a clear answer that names it, unlike a damaged file.
    auto lease = (*other)->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->execScript("BEGIN EXCLUSIVE; INSERT INTO t VALUES ('again')"));
    auto start = Clock::now();
    auto open = server.request("POST", "/api/databases/open", "{\"path\":\"locked.db\"}");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(9));
    EXPECT_EQ(open.status, 503);
    EXPECT_EQ(open.header("Retry-After"), "2");
    EXPECT_NE(open.body.find("locked by another program"), std::string::npos) << open.body;
  }
  EXPECT_EQ(sqliteQuery(file, "SELECT x FROM t;"), "other\nserver\n");
}

TEST(DataSafety, ConsoleTimeLimitHoldsCancelIsPerRunAndTransactionsClose) {
  Server server;
  makeDatabase(server.dataDir() + "/test-user/c.db", "CREATE TABLE t(x);");
  std::string id = openId(server, "c.db");
  auto query = [&](const std::string& sql, const std::string& extra = "") {
    return server.request("POST", "/api/databases/" + id + "/query", "{\"sql\":\"" + sql + "\"" + extra + "}");
  };

  // Work inside single engine calls, where no interrupt reaches: a value
  // too big to build is refused, and a call that would run for hours is
  // answered at the limit all the same.
  struct Slow {
    std::string sql;
    std::string expect;
  } slow[] = {
      {"SELECT length(replace(hex(zeroblob(200000000)), '0', 'ab'))", "too big"},
      {"WITH s(a) AS (SELECT replace(hex(zeroblob(5000000)), '0', 'a'))"
       " SELECT instr(a, substr(a, 1, 2500000) || 'b') FROM s",
       "interrupted"},
  };
  for (const auto& c : slow) {
    SCOPED_TRACE(c.sql);
    auto start = Clock::now();
    auto res = query(c.sql, ",\"timeout\":1,\"confirm\":true");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find(c.expect), std::string::npos) << res.body;
  }

  // Two runs on one database: the first to end leaves the other cancellable.
  const std::string endless = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c";
  Response longRun, shortRun;
  std::thread first([&] { longRun = query(endless, ",\"confirm\":true"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  shortRun = query("SELECT 1");
  EXPECT_EQ(shortRun.status, 200);
  auto start = Clock::now();
  server.request("POST", "/api/databases/" + id + "/query/cancel");
  first.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_NE(longRun.body.find("interrupted"), std::string::npos) << longRun.body;

  // A text that ends inside its transaction is rolled back and says so.
  auto open = query("BEGIN; INSERT INTO t VALUES (1)", ",\"confirm\":true");
  EXPECT_EQ(open.status, 400);
  EXPECT_NE(open.body.find("\"code\":\"TRANSACTION_OPEN\""), std::string::npos) << open.body;
  auto closed = query("BEGIN; INSERT INTO t VALUES (2); INSERT INTO t VALUES (3); COMMIT", ",\"confirm\":true");
  EXPECT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(sqliteQuery(server.dataDir() + "/test-user/c.db", "SELECT group_concat(x) FROM t;"), "2,3\n");
}
