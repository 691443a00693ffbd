// The server's side of the OpenID Connect authorization code flow: the
// provider's sign-in address (with PKCE and a nonce), the code-for-token
// exchange, the claims turned into a UserInfo, the provider's discovery
// document and its sign-out address. Safe for any number of concurrent
// sign-ins; the only state that changes after construction is the set of
// endpoints a late discovery fills in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// How the client secret reaches the token endpoint: in the form body
// (client_secret_post), or as HTTP Basic credentials (client_secret_basic)
// for providers that accept nothing else.
enum class ClientAuth { Post, Basic };

// The provider's endpoints. Empty means unknown.
struct ProviderEndpoints {
  std::string authURI, tokenURI, userinfoURI, endSessionURI;
  std::string jwksURI;  // the provider's signing keys (a JWK Set)
  ClientAuth clientAuth = ClientAuth::Post;
};

// What a discovery document says (only the members used here).
struct ProviderMetadata {
  std::string issuer;
  ProviderEndpoints endpoints;
  std::vector<std::string> tokenAuthMethods;  // token_endpoint_auth_methods_supported
};

struct AuthServiceOptions {
  std::string clientID, clientSecret, authURI, tokenURI, userinfoURI, redirectURL;
  // With an issuer, endpoints left empty above come from its discovery document.
  std::string issuerURI;
  std::string endSessionURI;
  std::string jwksURI;
  std::chrono::milliseconds timeout{10'000};  // per request, reading the reply included
  // A token signed with a key the cached set does not name makes the set
  // be fetched again, but not more often than this.
  std::chrono::milliseconds keyRefetchInterval{10'000};
  // A cached key set older than this is fetched again before use, so a
  // key the provider withdrew stops being trusted.
  std::chrono::milliseconds keyMaxAge{3'600'000};
};

class SigningKeys;

// The one-time values of a sign-in in progress. The state and the code
// verifier never leave this server except towards the provider; the
// challenge sent to the browser is derived from the verifier.
struct PendingSignIn {
  std::string state;         // 64 hex characters
  std::string codeVerifier;  // 43 base64url characters (RFC 7636)
  std::string nonce;         // 43 base64url characters
};

// The claims of an ID token or of a userinfo answer.
struct IdentityClaims {
  UserInfo user;
  std::string nonce;     // "" when absent
  bool hasName = false;  // any of name, preferred_username, email is non-empty
};

class AuthService {
 public:
  explicit AuthService(AuthServiceOptions options);

  // With an issuer configured and an endpoint still unknown: reads the
  // issuer's discovery document and fills every endpoint that was not set
  // explicitly, logging what it found. Does nothing otherwise. A failure
  // leaves the endpoints as they were; the next call tries again, but not
  // more often than every `retryAfter`.
  Status Discover(const CancelScope& scope, std::chrono::milliseconds retryAfter = std::chrono::seconds(30));
  bool needsDiscovery() const;

  // authURI + "?" + the sorted, form-encoded parameters: client_id,
  // code_challenge (S256 of the verifier), code_challenge_method, nonce,
  // redirect_uri, response_type, scope, state. The "?" is added even when
  // authURI already has a query.
  std::string LoginURL(const PendingSignIn& signIn) const;
  // The authorization code for tokens; the verifier goes along (a provider
  // without PKCE ignores it). The secret travels in the body unless the
  // provider supports only Basic credentials.
  Result<TokenResponse> ExchangeCode(const CancelScope& scope, const std::string& code,
                                     const std::string& codeVerifier) const;
  Result<IdentityClaims> GetUserInfo(const CancelScope& scope, const std::string& accessToken) const;
  // Reads the payload only; header and signature are not examined. For
  // providers whose signing keys are unknown (no discovery, no key set
  // address configured).
  static Result<IdentityClaims> ParseIDToken(const std::string& token);
  // True when ID tokens are verified: the provider's key set address is
  // known, configured or discovered.
  bool verifiesIdTokens() const;
  // The claims of an ID token whose signature verifies against the
  // provider's published keys and whose claims name this provider and
  // client and are current (service/id_token.hpp). The key set is fetched
  // on first use, again for a key it does not name (rate-limited) and
  // when older than keyMaxAge. InvalidInput for a token that fails a check.
  Result<IdentityClaims> VerifyIDToken(const CancelScope& scope, const std::string& token) const;
  static Result<std::string> GenerateState();
  // A state with a fresh code verifier and nonce.
  static Result<PendingSignIn> NewSignIn();

  // The provider's end-session address with id_token_hint (when given),
  // post_logout_redirect_uri and client_id; "" when no end-session endpoint
  // is known.
  std::string LogoutURL(const std::string& idToken, const std::string& postLogoutRedirect) const;
  const std::string& redirectURL() const { return options_.redirectURL; }
  // The root of this server as the browser reaches it ("scheme://host[:port]/"
  // of the redirect URL); "" when the redirect URL is not absolute.
  std::string homeURL() const;
  // True when the redirect URL, the public address, is https.
  bool publicHttps() const;
  ProviderEndpoints endpoints() const;

  // Reads a discovery document. Fails with "discovery request failed: ...",
  // "discovery endpoint returned %d: %s" or "parse discovery document: ...".
  static Result<ProviderMetadata> FetchMetadata(const CancelScope& scope, const std::string& issuer,
                                                std::chrono::milliseconds timeout);

 private:
  const AuthServiceOptions options_;
  // The cached key set for `kid`, fetched when needed.
  Result<std::shared_ptr<const SigningKeys>> keysFor(const CancelScope& scope, const std::string& uri,
                                                     const std::string& kid) const;

  mutable std::mutex mu_;
  ProviderEndpoints endpoints_;   // guarded by mu_
  std::string discoveredIssuer_;  // guarded by mu_
  bool discovered_ = false;       // guarded by mu_
  std::chrono::steady_clock::time_point lastDiscovery_{};

  mutable std::mutex keysMu_;  // held while the key set is fetched, so concurrent sign-ins fetch it once
  mutable std::shared_ptr<const SigningKeys> keys_;                                 // guarded by keysMu_
  mutable std::string keysURI_;                                                     // guarded by keysMu_
  mutable std::chrono::steady_clock::time_point keysFetched_{}, lastKeyRefetch_{};  // guarded by keysMu_
};

// The S256 code challenge of a verifier: base64url(SHA-256(verifier)).
std::string codeChallenge(std::string_view verifier);

// The claims of a JSON document mapped to a UserInfo: ID "sub"; Name "name",
// else "preferred_username", else "email"; Role "role", else the first of
// "groups". Fails when a claim has the wrong kind ("groups" not a list of
// texts, for example).
Result<IdentityClaims> claimsFromJson(std::string_view json);

}  // namespace tessaly
