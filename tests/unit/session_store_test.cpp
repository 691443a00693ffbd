/*
 * Checks a store that keeps sessions under random ids and signs an id into a cookie. VerifyCookie
 * gives back the id, which is then the key for Get and IDToken. Signing depends on the secret and
 * not on a stored session, so the forgery cases can sign an id that was never created. The expiry
 * test passes in its own clock and moves time by changing a variable.
 */
#include "session/session_store.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace tessaly;
using namespace std::chrono;

TEST(SessionStore, CreatesRandomHexIdsAndSignsThem) {
  SessionStore store("secret", hours(24));
  auto a = store.Create({"u1", "User", "r"});
  auto b = store.Create({"u1", "User", "r"});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(*a, *b);
  std::string cookie = store.SignCookie(*a);
  // 64 hex digits of id, a dot and 64 of signature make 129.
  EXPECT_EQ(cookie.size(), 129u);
  EXPECT_TRUE(std::regex_match(cookie, std::regex("[0-9a-f]{64}\\.[0-9a-f]{64}")));
  auto verified = store.VerifyCookie(cookie);
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, *a);
  EXPECT_EQ(store.Get(*a)->Name, "User");
}

TEST(SessionStore, RefusesMalformedAndForgedCookies) {
  SessionStore store("secret", hours(24));
  SessionStore other("another secret", hours(24));
  std::string id(64, 'a');
  std::string good = store.SignCookie(id);
  std::string changed = good;
  // Picks a digit that differs from the current one, so the signature surely changes.
  changed.back() = changed.back() == '0' ? '1' : '0';
  std::string upper = good;
  // Starts at 65 to skip the id and the dot, so only the signature changes case.
  for (size_t i = 65; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // Only a value with no dot at all is a format error; an empty or overlong signature is a
  // signature error.
  struct Case {
    std::string value;
    const char* error;
  } cases[] = {
      {"", "invalid cookie format"},
      {id, "invalid cookie format"},
      {id + ".", "invalid cookie signature"},
      {changed, "invalid cookie signature"},
      {good + ".x", "invalid cookie signature"},
      {other.SignCookie(id), "invalid cookie signature"},
      {upper, "invalid cookie signature"},
      {good.substr(0, 128), "invalid cookie signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto result = store.VerifyCookie(c.value);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
}

TEST(SessionStore, ExpiresAfterItsLifetimeAndDeletes) {
  auto now = system_clock::time_point(seconds(1'000'000));
  // The clock captures now by reference, so each change to now is seen by the store at once.
  SessionStore store("k", hours(24), [&] { return now; });
  auto id = store.Create({"u", "n", ""}, "id.token.u");
  ASSERT_TRUE(id);
  now += hours(24);
  EXPECT_TRUE(store.Get(*id)) << "still valid at the exact instant of expiry";
  EXPECT_EQ(store.IDToken(*id), "id.token.u");
  now += nanoseconds(1);
  // Asked before Get, so IDToken must check expiry itself.
  EXPECT_EQ(store.IDToken(*id), std::nullopt) << "an expired session keeps no token to hand out";
  EXPECT_FALSE(store.Get(*id));
  // Going back puts the session within its lifetime again, so only its removal explains the miss.
  now -= hours(1);
  EXPECT_FALSE(store.Get(*id)) << "the expired entry was removed";

  auto other = store.Create({"v", "n", ""});
  // An empty token means a live session without one; nullopt means no session.
  EXPECT_EQ(store.IDToken(*other), "") << "a sign-in without an ID token";
  store.Delete(*other);
  EXPECT_FALSE(store.Get(*other));
  EXPECT_EQ(store.IDToken(*other), std::nullopt);

  auto kept = store.Create({"w", "n", ""});
  auto old = store.Create({"x", "n", ""});
  now += hours(23);
  auto fresh = store.Create({"y", "n", ""});
  // kept and old are now 25 hours old, past the limit of 24; fresh is 2 hours old.
  now += hours(2);
  store.CleanupExpired();
  EXPECT_FALSE(store.Get(*kept));
  EXPECT_FALSE(store.Get(*old));
  EXPECT_TRUE(store.Get(*fresh));
}
