// A signing key pair for tests of ID token checks: its public half as a
// JWK, and compact JWS tokens signed with it, made with OpenSSL directly
// (independently of the server's verifier).
#pragma once

#include <memory>
#include <string>

namespace testsupport {

class TokenSigner {
 public:
  enum class Kind { Rsa, P256, Ed25519 };
  // A fresh key; `kid` names it in the JWK and in the tokens' headers.
  TokenSigner(Kind kind, std::string kid);
  ~TokenSigner();
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  const std::string& kid() const { return kid_; }
  // The public key as one JWK object (without the surrounding set).
  std::string jwk() const;
  // header.payload.signature: the header {"alg","kid"(when not empty),"typ":"JWT"},
  // signed with this key for `alg` (RS256, PS256, ES256, EdDSA).
  std::string sign(const std::string& claimsJson, const std::string& alg, const std::string& kid) const;
  std::string sign(const std::string& claimsJson) const { return sign(claimsJson, defaultAlg(), kid_); }
  std::string defaultAlg() const;

 private:
  struct Key;
  Kind kind_;
  std::string kid_;
  std::unique_ptr<Key> key_;
};

// {"keys":[...]} of the given JWK objects.
std::string jwkSet(std::initializer_list<std::string> jwks);

}  // namespace testsupport
