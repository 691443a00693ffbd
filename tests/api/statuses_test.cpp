// Answers a caller can act on: the right status and a code for every refusal,
// and no trace of a process that died in the middle of a save.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.hpp"

using namespace apitest;
namespace fs = std::filesystem;

// Checks refusals to open missing databases, and what happens to temporary files left by a dead
// process. The second test plants such files by hand beside real ones, asks for the listings while
// the server runs, then restarts it and looks at the disk. The leftovers must stay out of the
// listings and be gone after the restart, while the user's own files stay.
TEST(Statuses, OpeningWhatIsNotThereIsNotFound) {
  Server server;
  fs::create_directories(server.dataDir() + "/test-user");
  for (std::string path : {"/etc/passwd", "no/such/folder/x.db"}) {
    SCOPED_TRACE(path);
    auto res = server.request("POST", "/api/databases/open", "{\"path\":\"" + path + "\"}");
    EXPECT_EQ(res.status, 404) << res.body;
    EXPECT_NE(res.body.find("\"code\":\"NOT_FOUND\""), std::string::npos) << res.body;
  }
  // The refused path /etc/passwd must not leave a folder of that name under the user's home.
  EXPECT_FALSE(fs::exists(server.dataDir() + "/test-user/etc"));
}

TEST(Statuses, TemporaryFilesOfADeadProcessAreNeverListedAndGoAtStart) {
  Server server;
  const std::string home = server.dataDir() + "/test-user";
  makeDatabase(home + "/sub/a.db", "CREATE TABLE t(v);");
  for (std::string name : {"/a.db.tessaly.tmp", "/sub/a.db.tessaly.tmp", "/.a.db.tessaly-upload-0123abcd"}) {
    std::ofstream(home + name) << "half";
  }
  // Ends in .tmp but lacks the server's own marker, so it must be listed and kept.
  std::ofstream(home + "/notes.tmp") << "mine";
  auto listed = server.get("/api/files/list?path=sub");
  EXPECT_EQ(listed.body.find("tessaly.tmp"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("a.db"), std::string::npos) << listed.body;
  auto root = server.get("/api/files/list").body;
  EXPECT_EQ(root.find("tessaly.tmp"), std::string::npos) << root;
  EXPECT_EQ(root.find("tessaly-upload"), std::string::npos) << root;
  EXPECT_NE(root.find("notes.tmp"), std::string::npos) << root;

  server.restart();
  // The clean-up may still be running once the server is back, so allow it up to 2 s.
  for (int i = 0; i < 100 && fs::exists(home + "/sub/a.db.tessaly.tmp"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(home + "/a.db.tessaly.tmp"));
  EXPECT_FALSE(fs::exists(home + "/sub/a.db.tessaly.tmp"));
  EXPECT_FALSE(fs::exists(home + "/.a.db.tessaly-upload-0123abcd"));
  EXPECT_TRUE(fs::exists(home + "/notes.tmp"));
  EXPECT_TRUE(fs::exists(home + "/sub/a.db"));
}
