// The fence around user SQL, on real files: what the kernel opened is judged
// after the open, whatever the name check said before it.
#include "service/sqlite/file_fence.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/sqlite/database.hpp"
#include "temp_dir.hpp"

using namespace tessaly;
using namespace tessaly::sqlite;
using testsupport::TempDir;

namespace {

bool within(const std::string& path, const std::string& dir) { return path.starts_with(dir + "/"); }

}  // namespace

TEST(FileFence, JudgesTheFileTheKernelOpenedNotTheNameThatWasChecked) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("mine"));
  std::filesystem::create_directories(dir.file("theirs"));
  auto theirs = Database::open(dir.file("theirs/t.db"));
  ASSERT_TRUE(theirs);
  ASSERT_TRUE((*theirs)->exec("CREATE TABLE s(v)"));
  auto db = Database::open(dir.file("mine/m.db"));
  ASSERT_TRUE(db);
  auto lease = (*db)->acquire();
  ASSERT_TRUE(lease);
  // The name check passes everything, as if a link had been swapped right
  // after it; the check of the opened file still holds the line.
  const std::string mine = std::filesystem::canonical(dir.file("mine")).string();
  {
    FileFence fence(
        lease->conn(), [](const std::string&) { return true; },
        [&](const std::string& real) { return within(real, mine); });
    for (const std::string& sql :
         {"ATTACH '" + dir.file("theirs/t.db") + "' AS o", "VACUUM INTO '" + dir.file("theirs/copy.db") + "'"}) {
      SCOPED_TRACE(sql);
      auto ran = lease->conn().execScript(sql);
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().code(), "SQL_REFUSED");
      EXPECT_NE(ran.error().message().find("only files inside your own folder"), std::string::npos)
          << ran.error().message();
    }
    EXPECT_TRUE(lease->conn().execScript("ATTACH '" + dir.file("mine/other.db") + "' AS o; CREATE TABLE o.x(v)"));
    EXPECT_TRUE(lease->conn().execScript("VACUUM INTO '" + dir.file("mine/copy.db") + "'"));
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("mine/copy.db")));
  // An empty file is the most a refused VACUUM INTO can leave.
  EXPECT_FALSE(std::filesystem::exists(dir.file("theirs/copy.db")) &&
               std::filesystem::file_size(dir.file("theirs/copy.db")) > 0);
  // Without a fence the same connection opens what it is told.
  EXPECT_TRUE(lease->conn().execScript("ATTACH '" + dir.file("theirs/t.db") + "' AS o2"));
}

TEST(FileFence, RefusesSettingsThatReachBeyondTheRequest) {
  struct Case {
    const char* name;
    const char* value;
    bool refused;
  } cases[] = {
      {"journal_mode", "OFF", true},  {"JOURNAL_MODE", "wal", true},  {"locking_mode", "exclusive", true},
      {"writable_schema", "1", true}, {"mmap_size", "0", true},       {"hard_heap_limit", "1", true},
      {"cache_size", "20001", true},  {"cache_size", "-65537", true}, {"cache_size", "x", true},
      {"cache_size", "20000", false}, {"cache_size", "-2000", false}, {"foreign_keys", "ON", false},
      {"query_only", "1", false},     {"user_version", "7", false},   {"table_info", "t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EXPECT_EQ(pragmaRefusal(c.name, c.value) != nullptr, c.refused);
  }
}

TEST(FileFence, APoolOpensNoConnectionToAFileThatMovedOutOfPlace) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("mine/real"));
  std::filesystem::create_directories(dir.file("theirs"));
  ASSERT_TRUE(Database::open(dir.file("mine/real/x.db")));
  ASSERT_TRUE(Database::open(dir.file("theirs/x.db")));
  std::filesystem::create_directory_symlink(dir.file("mine/real"), dir.file("mine/link"));
  const std::string mine = std::filesystem::canonical(dir.file("mine")).string();
  auto db = Database::open(dir.file("mine/link/x.db"), [&](const std::string& real) { return within(real, mine); });
  ASSERT_TRUE(db) << db.error().message();
  auto held = (*db)->acquire();  // the pool's only connection is in use: the next one is new
  ASSERT_TRUE(held);
  // The link now points elsewhere: a new connection would open their file.
  std::filesystem::remove(dir.file("mine/link"));
  std::filesystem::create_directory_symlink(dir.file("theirs"), dir.file("mine/link"));
  auto next = (*db)->acquire();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), ErrorKind::PathTraversal);
  // Opened outside from the start: refused at once.
  EXPECT_FALSE(Database::open(dir.file("mine/link/x.db"), [&](const std::string& real) { return within(real, mine); }));
}
