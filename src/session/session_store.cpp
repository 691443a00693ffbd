/*
 * Sessions live in one map behind a reader-writer lock, and the browser holds only the ID and its
 * signature. Create stores an entry and SignCookie makes the cookie value from its ID. On a later
 * request VerifyCookie must come before Get or IDToken, since neither lookup checks a signature.
 * Expired entries leave the map when Get meets them or CleanupExpired sweeps it.
 */
#include "session/session_store.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <mutex>

#include "util/random.hpp"

namespace tessaly {

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, sizeof mac, &len);
  return toHex(std::string_view(reinterpret_cast<const char*>(mac), len));
}

SessionStore::SessionStore(std::string secret, std::chrono::seconds ttl, Clock clock)
    : secret_(std::move(secret)), ttl_(ttl), clock_(std::move(clock)) {}

Result<std::string> SessionStore::Create(const UserInfo& user, std::string idToken) {
  auto id = randomHex(32);
  if (!id) return fail(id.error().wrap("failed to generate session ID"));
  Entry entry{std::make_shared<const UserInfo>(user), clock_() + ttl_, std::move(idToken)};
  std::unique_lock lock(mu_);
  sessions_.insert_or_assign(*id, std::move(entry));
  return *id;
}

std::optional<UserInfo> SessionStore::Get(const std::string& id) {
  auto now = clock_();
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    if (!(now > it->second.expiry)) return *it->second.info;
  }
  // A shared lock cannot be upgraded, so it is released first. Another thread may erase or replace
  // the entry in between, hence the second lookup and expiry test.
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end() && now > it->second.expiry) sessions_.erase(it);
  return std::nullopt;
}

std::string SessionStore::signature(std::string_view id) const { return hmacSha256Hex(secret_, id); }

std::string SessionStore::SignCookie(std::string_view id) const {
  std::string value(id);
  value += '.';
  value += signature(id);
  return value;
}

Result<std::string> SessionStore::VerifyCookie(std::string_view value) const {
  // IDs from Create are hex and hold no dot, so the first dot ends the ID.
  size_t dot = value.find('.');
  if (dot == std::string_view::npos) return fail(ErrorKind::InvalidInput, "invalid cookie format");
  std::string_view id = value.substr(0, dot);
  std::string_view given = value.substr(dot + 1);
  std::string expected = signature(id);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a guess matched. It reads expected.size() bytes from both sides, so the lengths must be
  // compared first.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return fail(ErrorKind::InvalidInput, "invalid cookie signature");
  }
  return std::string(id);
}

std::optional<std::string> SessionStore::IDToken(const std::string& id) const {
  auto now = clock_();
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  // An expired entry is only hidden here, because erasing it would need the exclusive lock.
  if (it == sessions_.end() || now > it->second.expiry) return std::nullopt;
  return it->second.idToken;
}

void SessionStore::Delete(const std::string& id) {
  std::unique_lock lock(mu_);
  sessions_.erase(id);
}

void SessionStore::CleanupExpired() {
  auto now = clock_();
  std::unique_lock lock(mu_);
  std::erase_if(sessions_, [&](const auto& item) { return now > item.second.expiry; });
}

}  // namespace tessaly
