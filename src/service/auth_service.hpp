// The server's side of the OpenID Connect authorization code flow: the
// provider's sign-in address, the code-for-token exchange, and the claims
// turned into a UserInfo. Read-only after construction; safe for any number
// of concurrent sign-ins.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "session/user_info.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"

namespace tessaly {

struct TokenResponse {
  std::string access_token;
  std::string id_token;
  std::string token_type;
  int64_t expires_in = 0;
};

struct AuthServiceOptions {
  std::string clientID, clientSecret, authURI, tokenURI, userinfoURI, redirectURL;
  std::chrono::milliseconds timeout{10'000};  // per request, reading the reply included
};

class AuthService {
 public:
  explicit AuthService(AuthServiceOptions options);

  // authURI + "?" + the sorted, form-encoded parameters (the "?" is added even
  // when authURI already has a query).
  std::string LoginURL(const std::string& state) const;
  Result<TokenResponse> ExchangeCode(const CancelScope& scope, const std::string& code) const;
  Result<UserInfo> GetUserInfo(const CancelScope& scope, const std::string& accessToken) const;
  // Reads the payload only; header and signature are not examined.
  static Result<UserInfo> ParseIDToken(const std::string& token);
  static Result<std::string> GenerateState();

 private:
  AuthServiceOptions options_;
};

// The claims of a JSON document mapped to a UserInfo; fails when a claim has
// the wrong kind ("groups" not a list of texts, for example).
Result<UserInfo> userFromClaims(std::string_view json);

}  // namespace tessaly
