#include "util/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"

using namespace tessaly;
namespace fs = std::filesystem;

TEST(Files, AtomicWriteReplacesWholeOrLeavesTheOldFile) {
  testsupport::TempDir dir;
  std::string path = dir.file("sub/settings.json");
  ASSERT_TRUE(writeFileAtomic(path, "first"));
  ASSERT_TRUE(writeFileAtomic(path, "second, longer"));
  std::string text;
  ASSERT_TRUE(readWhole(path, text));
  EXPECT_EQ(text, "second, longer");

  // A target that cannot be replaced (a non-empty folder): an error, the
  // folder as it was, and no temporary file left behind.
  std::string blocked = dir.file("sub/blocked");
  fs::create_directories(blocked + "/inside");
  EXPECT_FALSE(writeFileAtomic(blocked, "x"));
  EXPECT_TRUE(fs::is_directory(blocked + "/inside"));
  size_t entries = std::distance(fs::directory_iterator(dir.file("sub")), fs::directory_iterator());
  EXPECT_EQ(entries, 2u);  // settings.json and blocked only
}
