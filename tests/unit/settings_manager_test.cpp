// Per-user settings files, their in-memory fallback, and the history.
#include "service/users/settings_manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/users/history_manager.hpp"
#include "temp_dir.hpp"

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of its statement, so the content is written out before
// the function returns.
void writeSettingsFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

unsigned modeOf(const std::string& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 0777; }

// Makes a file unwritable even for root (the tests run as root, so
// permission bits alone would not stop a write); cleared on destruction.
class Immutable {
 public:
  // Setting the flag can fail, for want of file system support or privilege, so callers must check
  // ok() before relying on it.
  explicit Immutable(std::string path) : path_(std::move(path)) { ok_ = set(true); }
  ~Immutable() {
    // An immutable file cannot be deleted, so the flag has to be gone before the temporary
    // directory is cleaned up. An object of this class must therefore be declared after its
    // TempDir.
    if (ok_) set(false);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    // Opened read-only because an immutable file cannot be opened for writing, and clearing the
    // flag goes through here too.
    int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    // Reads the current flags first so that only the immutable bit changes. If the read fails,
    // nothing is written back.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  std::string path_;
  bool ok_ = false;
};

const UserSettings kSample{{{"reports/a<b>.db", "a<b>.db", 1700000000123}, {"x.db", "x.db", 5}}, "en-US", "dark"};

}  // namespace

TEST(SettingsManager, WritesOneIndentedFilePerUser) {
  TempDir dir;
  // This path is never created, so the platform counts as absent and the manager uses the local
  // directory it was given.
  const Platform off(dir.file("no-platform"));
  SettingsManager settings(off, dir.file("data/settings"));
  // Neither data nor data/settings exists yet; Save creates both levels.
  settings.Save("alice", kSample);

  const std::string path = dir.file("data/settings/alice.json");
  EXPECT_EQ(settings.settingsPath("alice"), path);
  EXPECT_EQ(readFile(path),
            "{\n"
            "  \"history\": [\n"
            "    {\n"
            "      \"path\": \"reports/a\\u003cb\\u003e.db\",\n"
            "      \"name\": \"a\\u003cb\\u003e.db\",\n"
            "      \"openedAt\": 1700000000123\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"x.db\",\n"
            "      \"name\": \"x.db\",\n"
            "      \"openedAt\": 5\n"
            "    }\n"
            "  ],\n"
            "  \"locale\": \"en-US\",\n"
            "  \"theme\": \"dark\"\n"
            "}");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(modeOf(dir.file("data")), 0755u);
  EXPECT_EQ(modeOf(dir.file("data/settings")), 0755u);
  EXPECT_EQ(settings.Load("alice"), kSample);

  // Empty settings are written as {}, and a user with no file loads as empty settings too, so Load
  // does not tell the two apart.
  settings.Save("bob", UserSettings{});
  EXPECT_EQ(readFile(dir.file("data/settings/bob.json")), "{}");
  EXPECT_EQ(settings.Load("nobody"), UserSettings{});
}

// One manager is used throughout. The platform is absent for the first Save and present for the
// second, so its presence must be looked up at each access and not remembered from construction.
TEST(SettingsManager, FollowsThePlatformAtEveryAccess) {
  TempDir dir;
  const Platform platform(dir.file("lzcapp"));
  SettingsManager settings(platform, dir.file("local"));
  settings.Save("alice", UserSettings{{}, "zh-CN", ""});
  EXPECT_TRUE(fs::exists(dir.file("local/alice.json")));

  fs::create_directories(platform.root());  // the platform appears
  settings.Save("alice", UserSettings{{}, "en-US", ""});
  // The local file with zh-CN is still there, but the manager now writes and reads below the
  // platform's settings directory.
  EXPECT_EQ(readFile(platform.settingsDir() + "/alice.json"), "{\n  \"locale\": \"en-US\"\n}");
  EXPECT_EQ(settings.Load("alice").locale, "en-US");
}

TEST(SettingsManager, FallsBackToMemoryWhenTheFileCannotBeWritten) {
  TempDir dir;
  const Platform off(dir.file("no-platform"));
  writeSettingsFile(dir.file("plain-file"), "not a directory");
  {
    // The settings directory cannot be created: it would lie below a regular file.
    SettingsManager settings(off, dir.file("plain-file/settings"));
    // Save reports no failure to the caller; the value is kept in this manager's memory, where
    // Load finds it.
    settings.Save("alice", kSample);
    EXPECT_EQ(settings.Load("alice"), kSample);
    // IDs that name no file live in memory only.
    settings.Save("", UserSettings{{}, "", "light"});
    // As a file name, "a/b" would reach into a subdirectory and "" would leave no name before
    // .json.
    settings.Save("a/b", UserSettings{{}, "", "dark"});
    EXPECT_EQ(settings.Load("").theme, "light");
    EXPECT_EQ(settings.Load("a/b").theme, "dark");
  }
  // A new manager over the same path starts with empty memory, which shows that alice's settings
  // were never on disk.
  SettingsManager restarted(off, dir.file("plain-file/settings"));
  EXPECT_EQ(restarted.Load("alice"), UserSettings{});

  // Here the directory could be created, so what keeps these two ids out of files is the ids
  // themselves and not a failed write.
  SettingsManager writable(off, dir.file("settings"));
  writable.Save("a/b", UserSettings{{}, "", "dark"});
  writable.Save("", UserSettings{{}, "", "dark"});
  EXPECT_FALSE(fs::exists(dir.file("settings")));  // no file, not even the directory
  EXPECT_FALSE(fs::exists(dir.file("a")));
}

TEST(SettingsManager, AReadableFileWinsOverMemory) {
  TempDir dir;
  SettingsManager settings(Platform(dir.file("no-platform")), dir.file("settings"));
  settings.Save("alice", UserSettings{{}, "zh-CN", "light"});
  const std::string path = settings.settingsPath("alice");
  // Locked only after the first Save, which had to create the file. The flag also stops the file
  // from being replaced by a rename, so the next Save cannot get round it.
  Immutable locked(path);
  if (!locked.ok()) GTEST_SKIP() << "the file system cannot make a file immutable";

  settings.Save("alice", UserSettings{{}, "en-US", "dark"});  // goes to memory
  EXPECT_EQ(settings.Load("alice").theme, "light");           // the readable file comes first
  EXPECT_EQ(readFile(path), "{\n  \"locale\": \"zh-CN\",\n  \"theme\": \"light\"\n}");
}

TEST(SettingsManager, UndecodableFileReadsAsMemoryOrEmptyUntilTheNextSave) {
  TempDir dir;
  SettingsManager settings(Platform(dir.file("no-platform")), dir.file("settings"));
  const std::string path = settings.settingsPath("alice");
  // Broken JSON, a member of the wrong type, text after the object and a top level that is no
  // object are all treated alike. Nothing was saved before, so memory has nothing to offer and
  // Load gives empty settings.
  for (std::string_view bad : {"{not json", R"({"theme": 5})", R"({"theme":"dark"} trailing)", "[]"}) {
    SCOPED_TRACE(bad);
    writeSettingsFile(path, bad);
    EXPECT_EQ(settings.Load("alice"), UserSettings{});
  }
  // The update starts from the empty settings just loaded, so the unreadable content does not
  // block it and is overwritten whole.
  settings.UpdateSettings("alice", UserSettings{{}, "", "dark"});
  EXPECT_EQ(readFile(path), "{\n  \"theme\": \"dark\"\n}");
}

// An empty member in an update means "leave as it is", so each of the first two calls changes one
// member and keeps the rest. It follows that an update cannot clear a member.
TEST(SettingsManager, UpdateReplacesOnlyWhatIsGiven) {
  TempDir dir;
  SettingsManager settings(Platform(dir.file("no-platform")), dir.file("settings"));
  settings.Save("alice", kSample);
  settings.UpdateSettings("alice", UserSettings{{}, "", "light"});
  settings.UpdateSettings("alice", UserSettings{{}, "zh-CN", ""});
  UserSettings want = kSample;
  want.theme = "light";
  want.locale = "zh-CN";
  EXPECT_EQ(settings.Load("alice"), want);
  // A history that is given replaces the old list and is not merged with it: two entries become
  // one.
  settings.UpdateSettings("alice", UserSettings{{{"only.db", "only.db", 1}}, "", ""});
  EXPECT_EQ(settings.Load("alice").history.size(), 1u);
}

TEST(SettingsJson, EncodesCompactlyAndOmitsEmptyMembers) {
  EXPECT_EQ(encodeUserSettings(UserSettings{}), "{}");
  EXPECT_EQ(encodeUserSettings(UserSettings{{}, "", "dark"}), R"({"theme":"dark"})");
  EXPECT_EQ(encodeUserSettings(kSample),
            R"({"history":[{"path":"reports/a\u003cb\u003e.db","name":"a\u003cb\u003e.db","openedAt":1700000000123},)"
            R"({"path":"x.db","name":"x.db","openedAt":5}],"locale":"en-US","theme":"dark"})");
  // An empty history encoded by itself is [], whereas inside the settings the member is left out.
  EXPECT_EQ(encodeHistory({}), "[]");
}

TEST(SettingsJson, DecodesByMemberKindIgnoringLetterCase) {
  // Unknown members are ignored and a null member counts as absent, but a null inside the history
  // list becomes an empty entry and is not skipped. openedAt must be a JSON integer: neither 1.5
  // nor "12" is converted.
  struct Case {
    const char* json;
    bool ok;
    UserSettings want;
  } cases[] = {
      {"null", true, {}},
      {R"({"THEME":"dark","Locale":"en-US","other":[1]})", true, {{}, "en-US", "dark"}},
      {R"({"history":[{"path":"a/b.db","NAME":"b.db","openedAt":12}, null]})",
       true,
       {{{"a/b.db", "b.db", 12}, {}}, "", ""}},
      {R"({"theme":null,"history":null})", true, {}},
      {R"({"theme":5})", false, {}},
      {R"({"locale":true})", false, {}},
      {R"({"history":{}})", false, {}},
      {R"({"history":["x"]})", false, {}},
      {R"({"history":[{"openedAt":1.5}]})", false, {}},
      {R"({"history":[{"openedAt":"12"}]})", false, {}},
      {"[]", false, {}},
      {R"("dark")", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Parsing happens outside the function under test and throws on malformed text, so each case
    // must be valid JSON.
    auto decoded = decodeUserSettings(boost::json::parse(c.json));
    ASSERT_EQ(decoded.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*decoded, c.want);
    } else {
      EXPECT_EQ(decoded.error().kind(), ErrorKind::InvalidInput);
    }
  }
}

TEST(History, KeepsOneEntryPerPathNewestFirstAtMostTwenty) {
  std::vector<HistoryEntry> history;
  // The counter serves as both file number and time. With 21 entries for 20 places db1 is dropped,
  // which leaves db21 first and db2 last.
  for (int i = 1; i <= 21; ++i) recordHistoryEntry(history, "dir/db" + std::to_string(i) + ".db", i);
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history.front().path, "dir/db21.db");
  EXPECT_EQ(history.back().path, "dir/db2.db");  // the first one fell off

  // Recording a known path moves its entry to the front with the new time. The size stays 20 and
  // db21 becomes second.
  recordHistoryEntry(history, "dir/db5.db", 100);
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history[0], (HistoryEntry{"dir/db5.db", "db5.db", 100}));
  EXPECT_EQ(std::count_if(history.begin(), history.end(), [](const auto& e) { return e.path == "dir/db5.db"; }), 1);
  EXPECT_EQ(history[1].path, "dir/db21.db");

  // The name is what follows the last slash, so "folder/" gives an empty name, and a backslash is
  // an ordinary character.
  struct Case {
    const char* path;
    const char* name;
  } names[] = {{"plain.db", "plain.db"}, {"/alice/x/y.db", "y.db"}, {"folder/", ""}, {"a\\b.db", "a\\b.db"}};
  for (const auto& c : names) {
    recordHistoryEntry(history, c.path, 1);
    EXPECT_EQ(history.front().name, c.name) << c.path;
  }
}

TEST(History, RecordsThroughTheSettingsWithTheCurrentTime) {
  TempDir dir;
  SettingsManager settings(Platform(dir.file("no-platform")), dir.file("settings"));
  settings.Save("alice", UserSettings{{}, "en-US", "dark"});
  HistoryManager history(settings);
  // Taken in milliseconds, the unit of openedAt. A record made within the same millisecond is
  // equal, hence the comparison with GE below.
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  history.Record("alice", "reports/sales.db");
  history.Record("alice", "other.db");
  // The third record repeats the first path, so two entries remain, with sales.db back in front of
  // other.db.
  history.Record("alice", "reports/sales.db");
  UserSettings loaded = settings.Load("alice");
  ASSERT_EQ(loaded.history.size(), 2u);
  EXPECT_EQ(loaded.history[0].path, "reports/sales.db");
  EXPECT_EQ(loaded.history[0].name, "sales.db");
  EXPECT_GE(loaded.history[0].openedAt, before);
  EXPECT_EQ(loaded.theme, "dark");  // the rest of the record stays
}
