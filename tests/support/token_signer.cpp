#include "token_signer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "fake_idp.hpp"

namespace testsupport {

struct TokenSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

std::string bignumBytes(const EVP_PKEY* pkey, const char* name, size_t width = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) throw std::runtime_error("key parameter");
  std::string out(width ? width : static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

const EVP_MD* digestFor(const std::string& alg) {
  if (alg == "EdDSA") return nullptr;
  std::string bits = alg.substr(2);
  return bits == "384" ? EVP_sha384() : bits == "512" ? EVP_sha512() : EVP_sha256();
}

}  // namespace

TokenSigner::TokenSigner(Kind kind, std::string kid) : kind_(kind), kid_(std::move(kid)), key_(new Key) {
  switch (kind) {
    case Kind::Rsa: key_->pkey = EVP_RSA_gen(2048); break;
    case Kind::P256: key_->pkey = EVP_EC_gen("P-256"); break;
    case Kind::Ed25519: key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  if (!key_->pkey) throw std::runtime_error("key generation failed");
}

TokenSigner::~TokenSigner() = default;

std::string TokenSigner::defaultAlg() const {
  switch (kind_) {
    case Kind::Rsa: return "RS256";
    case Kind::P256: return "ES256";
    case Kind::Ed25519: return "EdDSA";
  }
  return "";
}

std::string TokenSigner::jwk() const {
  std::string head = "{\"kid\":\"" + kid_ + "\",\"use\":\"sig\",";
  switch (kind_) {
    case Kind::Rsa:
      return head + "\"kty\":\"RSA\",\"n\":\"" + base64Url(bignumBytes(key_->pkey, OSSL_PKEY_PARAM_RSA_N), false) +
             "\",\"e\":\"" + base64Url(bignumBytes(key_->pkey, OSSL_PKEY_PARAM_RSA_E), false) + "\"}";
    case Kind::P256:
      return head + "\"kty\":\"EC\",\"crv\":\"P-256\",\"x\":\"" +
             base64Url(bignumBytes(key_->pkey, OSSL_PKEY_PARAM_EC_PUB_X, 32), false) + "\",\"y\":\"" +
             base64Url(bignumBytes(key_->pkey, OSSL_PKEY_PARAM_EC_PUB_Y, 32), false) + "\"}";
    case Kind::Ed25519: {
      std::string raw(32, '\0');
      size_t length = raw.size();
      EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(raw.data()), &length);
      return head + "\"kty\":\"OKP\",\"crv\":\"Ed25519\",\"x\":\"" + base64Url(raw, false) + "\"}";
    }
  }
  return "";
}

std::string TokenSigner::sign(const std::string& claimsJson, const std::string& alg, const std::string& kid) const {
  std::string header =
      "{\"alg\":\"" + alg + "\"" + (kid.empty() ? "" : ",\"kid\":\"" + kid + "\"") + ",\"typ\":\"JWT\"}";
  std::string input = base64Url(header, false) + "." + base64Url(claimsJson, false);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx, &pctx, digestFor(alg), nullptr, key_->pkey) != 1) throw std::runtime_error("sign init");
  if (alg.starts_with("PS")) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t length = 0;
  EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string signature(length, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  signature.resize(length);
  EVP_MD_CTX_free(ctx);
  if (kind_ == Kind::P256) {
    // DER to JOSE's r || s.
    const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    signature = raw;
  }
  return input + "." + base64Url(signature, false);
}

std::string jwkSet(std::initializer_list<std::string> jwks) {
  std::string out = "{\"keys\":[";
  bool first = true;
  for (const auto& jwk : jwks) {
    out += (first ? "" : ",") + jwk;
    first = false;
  }
  return out + "]}";
}

}  // namespace testsupport
