// Checks an OpenID Connect ID token as a client must before believing it:
// the signature against the provider's published keys (a JWK Set), then the
// claims (issuer, audience, authorized party, expiry, issue time).
//
// Signatures: RS256/384/512 and PS256/384/512 with RSA keys, ES256/384/512
// with the matching EC curve, EdDSA with Ed25519 or Ed448 keys. "none" and
// the HMAC algorithms are refused: a client holding only public keys must
// never accept a token "signed" with one of them as a shared secret.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/auth/auth_service.hpp"
#include "util/error.hpp"

namespace tessaly {

// The usable signing keys of a JWK Set, parsed once; immutable afterwards,
// so one set can be shared by any number of threads.
class SigningKeys {
 public:
  // Keys of a kind this client cannot use, or meant for encryption, are
  // skipped; fails only when the document is not a JWK Set.
  static Result<SigningKeys> parse(std::string_view jwksJson);

  bool hasKey(std::string_view kid) const;
  size_t size() const { return keys_.size(); }

  // Verifies `signature` over `signingInput` with the key named `kid`, or
  // (no kid) with any key that fits `alg`. InvalidInput when the algorithm
  // is refused, no key fits, or the signature does not verify.
  Status verify(std::string_view alg, std::string_view kid, std::string_view signingInput,
                std::string_view signature) const;

  struct Key;  // opaque: holds the OpenSSL key

 private:
  std::vector<std::shared_ptr<const Key>> keys_;
};

// A compact JWS taken apart; nothing checked yet.
struct JwsParts {
  std::string alg, kid;
  std::string signingInput;  // "header.payload" as sent
  std::string signature;     // decoded bytes
  std::string payload;       // decoded JSON text
};
Result<JwsParts> splitJws(std::string_view token);

// What the claims must say.
struct IdTokenExpectations {
  std::string issuer;    // exact "iss"; empty: not checked
  std::string clientID;  // in "aud"; the "azp" when present or when "aud" names several
  std::chrono::system_clock::time_point now;
  std::chrono::seconds allowedSkew{120};  // between this server's clock and the provider's
};

// The claims of a payload whose signature was verified, checked against
// `expected`; InvalidInput naming the first claim that fails.
Result<IdentityClaims> checkIdTokenClaims(std::string_view payloadJson, const IdTokenExpectations& expected);

}  // namespace tessaly
