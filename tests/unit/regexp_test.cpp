// The REGEXP pattern cache of the SQL layer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "service/sqlite/regexp.hpp"

using namespace tessaly;

// 7 and 150 share no factor, so each thread goes through all 150 patterns in its first 150 calls
// and repeats 50 of them, while the threads overlap.
TEST(Regexp, CacheStaysWithinItsBoundUnderConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(sqlite::checkRegexp("^p" + std::to_string((i * 7 + t) % 150) + "$").has_value());
      }
    });
  }
  // The sizes below are read only after every thread has finished.
  for (auto& thread : threads) thread.join();
  EXPECT_LE(sqlite::regexpCacheSize(), sqlite::kRegexpCacheSize);
  // Without this, a cache that stored nothing would pass the upper bound.
  EXPECT_GT(sqlite::regexpCacheSize(), 0u);
}

// The last pattern is valid but for being one character too long.
TEST(Regexp, MalformedPatternsNameTheProblem) {
  for (const std::string& bad :
       std::vector<std::string>{"(", "a{2,1}", "[z-a]", "(?i)(", std::string(sqlite::kMaxRegexpLength + 1, 'a')}) {
    auto checked = sqlite::checkRegexp(bad);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_TRUE(checked.error().message().starts_with("invalid regular expression: ")) << checked.error().message();
    EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidInput);
  }
  EXPECT_TRUE(sqlite::checkRegexp("(?i)^[a-z]+$").has_value());
  // An empty pattern is accepted, not treated as missing.
  EXPECT_TRUE(sqlite::checkRegexp("").has_value());
}
