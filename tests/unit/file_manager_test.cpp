// Path resolution and validation, listing and the atomic save, on the real
// file system in a temporary directory.
#include "service/files/file_manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "service/sqlite/database.hpp"
#include "temp_dir.hpp"

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

void writeFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<int64_t> column(sqlite::Database& db, std::string_view sql) {
  std::vector<int64_t> out;
  auto rows = db.query(sql);
  EXPECT_TRUE(rows) << rows.error().message();
  while (true) {
    auto more = rows->next();
    EXPECT_TRUE(more);
    if (!more || !*more) break;
    out.push_back(rows->stmt().columnInt(0));
  }
  return out;
}

// A user's database with one table t(x) and the given rows.
std::shared_ptr<sqlite::Database> makeDb(const std::string& path, std::string_view inserts = "") {
  fs::create_directories(fs::path(path).parent_path());
  auto db = sqlite::Database::open(path);
  EXPECT_TRUE(db) << db.error().message();
  auto lease = (*db)->acquire();
  EXPECT_TRUE(lease);
  EXPECT_TRUE((*lease)->execScript("CREATE TABLE t(x);" + std::string(inserts)));
  return *db;
}

}  // namespace

TEST(FileManager, ResolvesAndValidatesRequestedPaths) {
  TempDir dir;
  const Platform off(dir.file("no-platform"));
  FileManager fm(dir.file("tessaly"), off);
  const std::string root = dir.file("tessaly");
  struct Case {
    std::string requested;
    std::string user;
    std::string resolved;  // relative to root
    std::string error;     // "" when valid
  } cases[] = {
      {"db/x.db", "alice", "/alice/db/x.db", ""},
      {"/alice/reports/sales.db", "alice", "/alice/reports/sales.db", ""},
      {"team/alice/x.db", "alice", "/alice/x.db", ""},   // the first matching segment wins
      {"docs/alice", "alice", "/alice/docs/alice", ""},  // the ID as last segment stays part of the path
      {"", "alice", "/alice", ""},
      {"a//b/./c.db", "alice", "/alice/a/b/c.db", ""},
      {"//alice/x.db", "alice", "/alice/x.db", ""},
      {"../bob/x.db", "alice", "/bob/x.db", "path traversal detected: path does not contain user ID segment"},
      {"../bob/alice/x.db", "alice", "/alice/x.db", ""},  // everything before the ID segment is dropped
      {"alice/../../../etc/passwd", "alice", "/../../etc/passwd",
       "path traversal detected: path does not contain user ID segment"},
      {"x.db", "", "/x.db", "path traversal detected: path does not contain user ID segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested + " for " + c.user);
    std::string resolved = fm.ResolvePath(c.requested, c.user);
    EXPECT_EQ(resolved, cleanPath(root + c.resolved));
    auto valid = fm.ValidatePath(resolved, c.user);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << valid.error().message();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().kind(), ErrorKind::PathTraversal);
      EXPECT_EQ(valid.error().message(), c.error);
    }
  }
  // The ID segment in the wrong place, or under a sibling whose name starts
  // with the root's name: not under a valid root.
  for (const std::string& outside : {root + "/bob/alice/x.db", root + "2/alice/x.db"}) {
    auto valid = fm.ValidatePath(outside, "alice");
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().message(), "path traversal detected: " + outside + " is outside valid roots");
  }
  // An ID holding a slash would make one user's folder part of another's.
  EXPECT_FALSE(fm.ValidatePath(root + "/a/b/x.db", "a/b"));
}

TEST(FileManager, UsesThePlatformRootsWhenPresent) {
  TempDir dir;
  const Platform platform(dir.file("lzcapp"));
  fs::create_directories(platform.homesDir());
  FileManager fm("/ignored", platform);
  EXPECT_EQ(fm.rootDir(), platform.homesDir());
  EXPECT_EQ(fm.ResolvePath("/alice/reports/sales.db", "alice"), platform.homesDir() + "/alice/reports/sales.db");
  EXPECT_TRUE(fm.ValidatePath(platform.documentsDir() + "/alice/x.db", "alice"));
  EXPECT_FALSE(fm.ValidatePath(platform.root() + "/var/alice/x.db", "alice"));

  // A relative data directory (the "./data" fallback) still validates.
  FileManager relative("", Platform(dir.file("no-platform")));
  EXPECT_TRUE(relative.ValidatePath(relative.ResolvePath("x.db", "alice"), "alice"));
}

TEST(FileManager, SymbolicLinksCannotLeadIntoAnotherUsersFolder) {
  TempDir dir;
  const std::string data = dir.file("data");
  writeFile(data + "/bob/secret.db", "secret");
  writeFile(data + "/alice/real/own.db", "mine");
  fs::create_directory_symlink(data + "/bob", data + "/alice/to-bob");
  fs::create_directory_symlink("../bob", data + "/alice/relative-to-bob");
  fs::create_symlink(data + "/bob/planted.db", data + "/alice/dangling.db");  // target does not exist yet
  fs::create_directory_symlink("real", data + "/alice/inside");
  // Home folders mounted through a link keep working: both sides resolve.
  fs::create_directory_symlink(data, dir.file("mounted"));

  FileManager fm(data, Platform(dir.file("no-platform")));
  FileManager viaLink(dir.file("mounted"), Platform(dir.file("no-platform")));
  struct Case {
    const FileManager& fm;
    std::string requested;
    bool valid;
  } cases[] = {
      {fm, "to-bob/secret.db", false}, {fm, "relative-to-bob/secret.db", false},
      {fm, "to-bob/new.db", false},    {fm, "dangling.db", false},
      {fm, "inside/own.db", true},     {fm, "inside/new/deeper.db", true},
      {viaLink, "real/own.db", true},  {viaLink, "to-bob/secret.db", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto valid = c.fm.ValidatePath(c.fm.ResolvePath(c.requested, "alice"), "alice");
    EXPECT_EQ(valid.has_value(), c.valid);
    if (!valid) {
      EXPECT_EQ(valid.error().kind(), ErrorKind::PathTraversal);
    }
  }
  // The path as the engine gets it from user SQL: "link/.." is the parent of
  // the link's target to the kernel, however the text cleans up.
  fs::create_directory_symlink("/etc", data + "/alice/etclink");
  EXPECT_FALSE(fm.ValidatePath(data + "/alice/etclink/.." + data + "/bob/secret.db", "alice"));
  EXPECT_FALSE(fm.ValidatePath(data + "/alice/to-bob/../bob/secret.db", "alice"));
  EXPECT_TRUE(fm.ValidatePath(data + "/alice/inside/../real/own.db", "alice"));
  EXPECT_FALSE(fm.ValidatePath(data + "/.tessaly/alice.json", ".tessaly"));

  auto listing = fm.ListDir("alice", "to-bob");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), ErrorKind::PathTraversal);
}

TEST(FileManager, ListsDirectoriesFirstThenFilesByLowerCasedName) {
  TempDir dir;
  const std::string home = dir.file("data/alice");
  writeFile(home + "/b.db", "bb");
  writeFile(home + "/A.db", "a");
  writeFile(home + "/notes", "");
  writeFile(home + "/archive.tar.gz", "gz");
  writeFile(home + "/.env", "K=V");
  writeFile(home + "/Éb.db", "");  // sorts after "éa.db" once lower-cased
  writeFile(home + "/éa.db", "");
  fs::create_directories(home + "/z");
  fs::create_directories(home + "/C");
  fs::create_directory_symlink("z", home + "/link");  // a link counts as a file

  FileManager fm(dir.file("data"), Platform(dir.file("no-platform")));
  auto listing = fm.ListDir("alice", "");
  ASSERT_TRUE(listing) << listing.error().message();
  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "z", ".env", "A.db", "archive.tar.gz", "b.db", "link", "notes",
                                             "éa.db", "Éb.db"}));
  EXPECT_EQ(listing->rootDir, home);
  EXPECT_EQ(listing->totalSize, 3 + 1 + 2 + 2 + 1);

  // Keys: "size" only when not zero, "ext" only when there is a dot.
  ListDirResponse small{{{"C", true, 0, ""}, {".env", false, 3, "env"}, {"notes", false, 0, ""}}, home, "/", 3};
  EXPECT_EQ(encodeListDir(small),
            R"({"entries":[{"name":"C","isDir":true},{"name":".env","isDir":false,"size":3,"ext":"env"},)"
            R"({"name":"notes","isDir":false}],"rootDir":")" +
                home + R"(","current":"/","totalSize":3})");
  EXPECT_EQ(encodeListDir(ListDirResponse{{}, home, "", 0}),
            R"({"entries":[],"rootDir":")" + home + R"(","current":""})");

  struct Case {
    std::string user, path;
    bool refused;
    size_t entries;
  } cases[] = {
      {"alice", "/", false, 10},                                    // a leading slash does not make it absolute
      {"alice", "z", false, 0},       {"alice", "b.db", false, 0},  // a file lists as empty
      {"alice", "missing", false, 0}, {"alice", "..", true, 0},    {"alice", "z/../../bob", true, 0}, {"", "", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.path);
    auto got = fm.ListDir(c.user, c.path);
    ASSERT_EQ(!got, c.refused);
    if (c.refused) {
      EXPECT_EQ(got.error().kind(), ErrorKind::PathTraversal);
      continue;
    }
    EXPECT_EQ(got->entries.size(), c.entries);
    EXPECT_EQ(got->current, c.path);
  }
}

// The sort key turns each invalid byte into U+FFFD, as the JSON answer does,
// so a name with a stray byte sorts beside the name it is shown as.
TEST(FileManager, SortsInvalidBytesAsTheReplacementCharacter) {
  TempDir dir;
  const std::string home = dir.file("data/alice");
  const std::string stray = std::string(1, '\xFF') + "A.db";
  writeFile(home + "/\uFFFDb.db", "");
  writeFile(home + "/" + stray, "");

  FileManager fm(dir.file("data"), Platform(dir.file("no-platform")));
  auto listing = fm.ListDir("alice", "");
  ASSERT_TRUE(listing) << listing.error().message();
  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name);
  // By raw bytes (EF BF BD < FF) the order would be the other way round.
  EXPECT_EQ(names, (std::vector<std::string>{stray, "\uFFFDb.db"}));
}

TEST(FileManager, ReportsFileInfo) {
  TempDir dir;
  FileManager fm(dir.path(), Platform(dir.file("no-platform")));
  writeFile(dir.file("f.db"), "12345");
  auto info = fm.GetFileInfo(dir.file("f.db"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Size, 5);
  EXPECT_LT(std::chrono::system_clock::now() - info->ModTime, std::chrono::minutes(1));
  auto missing = fm.GetFileInfo(dir.file("gone.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::FileNotFound);
  EXPECT_EQ(missing.error().message(), "file not found");
}

TEST(FileManager, SaveReplacesTheFileAndLaterEditsReachTheNewOne) {
  TempDir dir;
  FileManager fm(dir.file("data"), Platform(dir.file("no-platform")));
  const std::string requested = "o'brien's.db";  // a quote in the name
  const std::string target = fm.ResolvePath(requested, "alice");
  auto db = makeDb(target, "INSERT INTO t VALUES (1);");
  // A stale non-empty temporary file from an earlier crash must not block the save.
  writeFile(target + ".tessaly.tmp", "left over from a crash");

  auto saved = fm.SaveWithAtomic(*db, requested, "alice");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_TRUE(saved->Success);
  EXPECT_EQ(saved->Path, target);
  EXPECT_EQ(saved->Size, static_cast<int64_t>(fs::file_size(target)));
  EXPECT_FALSE(fs::exists(target + ".tessaly.tmp"));

  // Edit through the same handle, save again: the edit must not go to the replaced file.
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(fm.SaveWithAtomic(*db, requested, "alice"));
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (3)"));

  auto reopened = sqlite::Database::open(target);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(column(**reopened, "SELECT x FROM t ORDER BY x"), (std::vector<int64_t>{1, 2, 3}));
}

TEST(FileManager, SaveRefusesReadOnlyTargetsAndForeignPaths) {
  TempDir dir;
  FileManager fm(dir.file("data"), Platform(dir.file("no-platform")));
  const std::string target = fm.ResolvePath("ro.db", "alice");
  auto db = makeDb(target, "INSERT INTO t VALUES (1);");
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)"));
  ::chmod(target.c_str(), 0444);
  auto before = fs::last_write_time(target);
  auto sizeBefore = fs::file_size(target);

  auto saved = fm.SaveWithAtomic(*db, "ro.db", "alice");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::ReadOnly);
  EXPECT_EQ(saved.error().message(), "file is read-only");
  EXPECT_EQ(fs::last_write_time(target), before);
  EXPECT_EQ(fs::file_size(target), sizeBefore);
  EXPECT_FALSE(fs::exists(target + ".tessaly.tmp"));

  auto foreign = fm.SaveWithAtomic(*db, "../bob/x.db", "alice");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), ErrorKind::PathTraversal);
}

TEST(FileManager, ConcurrentSavesOfOneTargetAllSucceed) {
  TempDir dir;
  FileManager fm(dir.file("data"), Platform(dir.file("no-platform")));
  const std::string target = fm.ResolvePath("shared.db", "alice");
  auto first = makeDb(target,
                      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 5000) "
                      "INSERT INTO t SELECT i FROM c;");
  auto second = sqlite::Database::open(target);  // a second handle on the same file
  ASSERT_TRUE(second);

  std::vector<std::thread> savers;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 6; ++i) {
    savers.emplace_back([&, i] {
      auto& db = i % 2 ? **second : *first;
      if (auto saved = fm.SaveWithAtomic(db, "shared.db", "alice"); !saved) {
        ADD_FAILURE() << saved.error().message();
        ++failures;
      }
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(fs::exists(target + ".tessaly.tmp"));
  auto reopened = sqlite::Database::open(target);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(column(**reopened, "SELECT count(*) FROM t"), (std::vector<int64_t>{5000}));
}

TEST(FileManager, FailedCopyLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  FileManager fm(dir.file("data"), Platform(dir.file("no-platform")));
  const std::string target = fm.ResolvePath("broken.db", "alice");
  {
    auto db = makeDb(target,
                     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000) "
                     "INSERT INTO t SELECT randomblob(100) FROM c;");
    ASSERT_TRUE(db->close());
  }
  {  // Damage a page of the table: the copy starts, then fails half-way.
    std::fstream file(target, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096 * 10);
    file << std::string(4096, '\xff');
  }
  auto sizeBefore = fs::file_size(target);
  auto db = sqlite::Database::open(target);
  ASSERT_TRUE(db);
  auto saved = fm.SaveWithAtomic(**db, "broken.db", "alice");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "vacuum into: database disk image is malformed");
  EXPECT_FALSE(fs::exists(target + ".tessaly.tmp"));
  EXPECT_EQ(fs::file_size(target), sizeBefore);
}
