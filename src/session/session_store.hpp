// Who is signed in: sessions in memory, handed to the browser as a session ID
// signed with HMAC-SHA-256 so a forged or tampered cookie is refused before
// any lookup. Safe for any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "session/user_info.hpp"
#include "util/error.hpp"

namespace tessaly {

class SessionStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `secret` is used as the bytes of the text, not decoded.
  SessionStore(std::string secret, std::chrono::seconds ttl, Clock clock = std::chrono::system_clock::now);

  // A new 64-hex session ID for `user`, valid for the lifetime from now.
  // `idToken`, the provider's ID token of this sign-in, is kept for the
  // provider's sign-out (it is a credential: never logged).
  Result<std::string> Create(const UserInfo& user, std::string idToken = {});
  // The user of a live session. An expired entry is removed on sight; a
  // session is still valid at the exact instant of its expiry.
  std::optional<UserInfo> Get(const std::string& id);
  // id + "." + lower-case hex HMAC-SHA-256 of the id.
  std::string SignCookie(std::string_view id) const;
  // The session ID of a cookie value this store signed, or
  // "invalid cookie format" / "invalid cookie signature".
  Result<std::string> VerifyCookie(std::string_view value) const;
  // The ID token kept with a live session; nullopt when there is no live
  // session under `id`.
  std::optional<std::string> IDToken(const std::string& id) const;
  void Delete(const std::string& id);
  void CleanupExpired();

 private:
  struct Entry {
    std::shared_ptr<const UserInfo> info;
    std::chrono::system_clock::time_point expiry;
    std::string idToken;
  };
  std::string signature(std::string_view id) const;

  const std::string secret_;
  const std::chrono::seconds ttl_;
  const Clock clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> sessions_;
};

// Lower-case hex HMAC-SHA-256 of `message` keyed with `key`.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

}  // namespace tessaly
