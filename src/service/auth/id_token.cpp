/*
 * Turns a provider's key set into OpenSSL public keys and takes an ID token through three steps:
 * split, signature, claims. The split yields the algorithm, the key id, the exact signed text and
 * the decoded payload; the signature step picks keys by id and type, and the claims step reads the
 * payload again as JSON. These steps don't call each other, so the caller must verify the
 * signature before relying on the claims. Nothing is shared between calls except a parsed key set,
 * which verification only reads. Failures come back as InvalidInput results or, in the key
 * builders, as null pointers.
 */
#include "service/auth/id_token.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

#include "json/reader.hpp"
#include "util/base64.hpp"

namespace tessaly {

// One parsed key. The four texts are copied from the JWK and are empty when the member is missing
// or not a string; `pkey` owns the OpenSSL key and frees it with the last shared reference.
struct SigningKeys::Key {
  std::string kid, kty, crv, alg;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
};

namespace {

namespace bj = boost::json;

Result<std::string> base64UrlBytes(std::string_view text) {
  // JOSE writes base64url without padding; some providers pad anyway.
  auto bytes = decodeBase64Url(text, false);
  // When both attempts fail, the caller gets the error of this second one.
  if (!bytes) bytes = decodeBase64Url(text, true);
  return bytes;
}

// A missing member and one of another type both give "", so callers that must tell absence from a
// bad type have to look at the object itself.
std::string stringMember(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bignum = std::unique_ptr<BIGNUM, BnFree>;

// Builds a public key of type `name` ("RSA", "EC") from OpenSSL parameters.
EVP_PKEY* keyFromParams(const char* name, OSSL_PARAM_BLD* builder) {
  // The builder keeps only references to the numbers and buffers pushed into it until this call
  // copies them, so callers must keep those alive until here. The caller still owns the builder;
  // the parameters and the context are freed below on success and failure alike.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr);
  EVP_PKEY* pkey = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return pkey;
}

// Returns a new key that the caller must free, or null when the modulus or exponent is missing,
// empty or not base64url, or when OpenSSL refuses the numbers.
EVP_PKEY* rsaKey(const bj::object& jwk) {
  auto n = base64UrlBytes(stringMember(jwk, "n"));
  auto e = base64UrlBytes(stringMember(jwk, "e"));
  if (!n || !e || n->empty() || e->empty()) return nullptr;
  Bignum bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
  Bignum be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  EVP_PKEY* pkey = nullptr;
  if (bn && be && builder && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, bn.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, be.get()) == 1) {
    pkey = keyFromParams("RSA", builder);
  }
  OSSL_PARAM_BLD_free(builder);
  return pkey;
}

// The coordinate size of a JOSE curve name, 0 for one this client does not know.
size_t curveBytes(std::string_view crv) {
  if (crv == "P-256") return 32;
  if (crv == "P-384") return 48;
  if (crv == "P-521") return 66;
  return 0;
}

EVP_PKEY* ecKey(const bj::object& jwk, const std::string& crv) {
  size_t size = curveBytes(crv);
  auto x = base64UrlBytes(stringMember(jwk, "x"));
  auto y = base64UrlBytes(stringMember(jwk, "y"));
  // Coordinates must have the curve's full width, leading zero bytes included. A shorter one would
  // move the border between x and y in the point built below.
  if (size == 0 || !x || !y || x->size() != size || y->size() != size) return nullptr;
  // For P-256 this makes 1 + 32 + 32 = 65 bytes: the format byte, then x, then y.
  std::string point = "\x04" + *x + *y;  // uncompressed form
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  EVP_PKEY* pkey = nullptr;
  // A length of 0 tells OpenSSL to measure the zero-terminated curve name itself. The JOSE names
  // "P-256", "P-384" and "P-521" are accepted by OpenSSL as group names.
  if (builder && OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, crv.c_str(), 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1) {
    pkey = keyFromParams("EC", builder);
  }
  OSSL_PARAM_BLD_free(builder);
  return pkey;
}

EVP_PKEY* okpKey(const bj::object& jwk, const std::string& crv) {
  int type = crv == "Ed25519" ? EVP_PKEY_ED25519 : crv == "Ed448" ? EVP_PKEY_ED448 : 0;
  auto x = base64UrlBytes(stringMember(jwk, "x"));
  if (type == 0 || !x) return nullptr;
  // The length of x needs no check of its own: OpenSSL returns null when it doesn't match the key
  // type, and the key is then skipped.
  return EVP_PKEY_new_raw_public_key(type, nullptr, reinterpret_cast<const unsigned char*>(x->data()), x->size());
}

// The digest of an accepted algorithm and the key it needs; null digest with
// ok for EdDSA (which hashes internally).
struct Algorithm {
  // Stays false in a default-constructed value, which is how a refused algorithm is reported. The
  // digest can't serve as that sign, since EdDSA has none.
  bool ok = false;
  const EVP_MD* digest = nullptr;
  std::string_view kty;
  std::string_view crv;  // EC only
  // RS* and PS* share key type and digest; this flag is all that tells them apart.
  bool pss = false;
};

// Splits the name into a two-letter family and three digits: "PS384" gives "PS" and "384", so
// SHA-384 with an RSA key and PSS padding. "none" has four characters and already fails the length
// test.
Algorithm algorithmFor(std::string_view alg) {
  auto sha = [](std::string_view bits) {
    return bits == "256" ? EVP_sha256() : bits == "384" ? EVP_sha384() : bits == "512" ? EVP_sha512() : nullptr;
  };
  if (alg == "EdDSA") return {true, nullptr, "OKP", "", false};
  if (alg.size() != 5) return {};
  const EVP_MD* digest = sha(alg.substr(2));
  if (!digest) return {};
  std::string_view family = alg.substr(0, 2);
  if (family == "RS") return {true, digest, "RSA", "", false};
  if (family == "PS") return {true, digest, "RSA", "", true};
  if (family == "ES") {
    // The digest lookup has let through only 256, 384 and 512, so the last branch is ES512, whose
    // curve is P-521 and not "P-512".
    std::string_view crv = alg == "ES256" ? "P-256" : alg == "ES384" ? "P-384" : "P-521";
    return {true, digest, "EC", crv, false};
  }
  return {};  // HS*: a shared secret, never one of the provider's public keys
}

// Ties the algorithm named in the token to what the key was published for, so a token can't have a
// key used with another type or curve. A key without "alg" serves every algorithm of its type: an
// RSA key with no "alg" fits both RS256 and PS512, while one marked "RS256" fits only that.
bool fits(const SigningKeys::Key& key, std::string_view alg, const Algorithm& algorithm) {
  if (key.kty != algorithm.kty) return false;
  if (!algorithm.crv.empty() && key.crv != algorithm.crv) return false;
  return key.alg.empty() || key.alg == alg;
}

// JOSE's ECDSA signature (r || s, each the curve's size) as the DER OpenSSL verifies.
std::string derSignature(std::string_view raw) {
  // An odd length can't be split into two equal halves. The empty result stands for failure.
  if (raw.empty() || raw.size() % 2 != 0) return {};
  size_t half = raw.size() / 2;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + half, static_cast<int>(half), nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // On success `sig` takes over r and s, and freeing it frees them too. On failure they still
  // belong to this function, hence the separate frees.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return {};
  }
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it must be released with
  // OPENSSL_free once copied.
  int length = i2d_ECDSA_SIG(sig, &der);
  std::string out = length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)) : "";
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

bool verifyWith(const SigningKeys::Key& key, const Algorithm& algorithm, std::string_view input,
                std::string_view signature) {
  // Declared outside the branch because `signature` may be pointed at its contents and is read
  // until the end of the function.
  std::string der;
  if (algorithm.kty == "EC") {
    // The raw form has a fixed length per curve: 64 bytes for P-256, 96 for P-384, 132 for P-521.
    if (signature.size() != 2 * curveBytes(key.crv)) return false;
    der = derSignature(signature);
    if (der.empty()) return false;
    signature = der;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, algorithm.digest, nullptr, key.pkey.get()) == 1;
  // Padding can be set only after the init call, which creates `pctx`; without this step RSA would
  // be verified with PKCS#1 v1.5 padding. The salt must be as long as the digest, 32 bytes for
  // PS256. `pctx` belongs to `ctx` and is not freed separately.
  if (ok && algorithm.pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // The one-shot call is needed for EdDSA, which can't be fed in pieces. OpenSSL returns 0 for a
  // mismatch and may return a negative value for an error, so only 1 counts as verified.
  ok = ok && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// A NumericDate claim (seconds since the epoch, possibly fractional).
std::optional<double> numericDate(const bj::object& claims, std::string_view name) {
  const auto* v = claims.if_contains(name);
  if (!v) return std::nullopt;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double() && std::isfinite(v->get_double())) return v->get_double();
  return std::nullopt;
}

}  // namespace

Result<SigningKeys> SigningKeys::parse(std::string_view jwksJson) {
  auto value = json::parseFirstJsonValue(jwksJson);
  if (!value || !value->is_object()) return fail(ErrorKind::InvalidInput, "the key set is not a JSON object");
  const auto* list = value->get_object().if_contains("keys");
  if (!list || !list->is_array()) return fail(ErrorKind::InvalidInput, "the key set has no \"keys\" list");
  SigningKeys set;
  for (const auto& item : list->get_array()) {
    if (!item.is_object()) continue;
    const auto& jwk = item.get_object();
    // A key without "use" is kept; only one that states another purpose is dropped.
    if (std::string use = stringMember(jwk, "use"); !use.empty() && use != "sig") continue;
    auto key = std::make_shared<Key>();
    key->kid = stringMember(jwk, "kid");
    key->kty = stringMember(jwk, "kty");
    key->crv = stringMember(jwk, "crv");
    key->alg = stringMember(jwk, "alg");
    EVP_PKEY* pkey = key->kty == "RSA"   ? rsaKey(jwk)
                     : key->kty == "EC"  ? ecKey(jwk, key->crv)
                     : key->kty == "OKP" ? okpKey(jwk, key->crv)
                                         : nullptr;
    // One unusable key doesn't spoil the rest. If none is usable the set is empty but still a
    // success, and `verify` then reports that no published key fits.
    if (!pkey) continue;
    key->pkey.reset(pkey);
    set.keys_.push_back(std::move(key));
  }
  return set;
}

// Compares names exactly and says nothing about whether the key fits an algorithm. An empty `kid`
// matches a key published without one.
bool SigningKeys::hasKey(std::string_view kid) const {
  return std::any_of(keys_.begin(), keys_.end(), [&](const auto& key) { return key->kid == kid; });
}

Status SigningKeys::verify(std::string_view alg, std::string_view kid, std::string_view signingInput,
                           std::string_view signature) const {
  Algorithm algorithm = algorithmFor(alg);
  if (!algorithm.ok) return fail(ErrorKind::InvalidInput, "id_token algorithm \"" + std::string(alg) + "\" refused");
  bool candidate = false;
  for (const auto& key : keys_) {
    // The search goes on after a failed key, so several keys with the same id, or all fitting ones
    // when the token names none, each get a try.
    if (!kid.empty() && key->kid != kid) continue;
    if (!fits(*key, alg, algorithm)) continue;
    candidate = true;
    if (verifyWith(*key, algorithm, signingInput, signature)) return {};
  }
  // Keeps "no key to try" apart from "tried and failed" in the error text.
  if (!candidate) {
    return fail(ErrorKind::InvalidInput,
                "no published key fits the id_token (kid \"" + std::string(kid) + "\", " + std::string(alg) + ")");
  }
  return fail(ErrorKind::InvalidInput, "id_token signature does not verify");
}

Result<JwsParts> splitJws(std::string_view token) {
  size_t first = token.find('.');
  // If there is no first dot, npos is carried over, so the single test below covers too few dots
  // as well as too many. For "aa.bb.cc" the dots are at 2 and 5, and the payload is the 5 - 2 - 1
  // = 2 characters from 3.
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return fail(ErrorKind::InvalidInput, "invalid id_token format");
  }
  auto header = base64UrlBytes(token.substr(0, first));
  auto payload = base64UrlBytes(token.substr(first + 1, second - first - 1));
  auto signature = base64UrlBytes(token.substr(second + 1));
  if (!header || !payload || !signature) return fail(ErrorKind::InvalidInput, "id_token is not base64url");
  auto parsed = json::parseFirstJsonValue(*header);
  if (!parsed || !parsed->is_object()) return fail(ErrorKind::InvalidInput, "id_token header is not a JSON object");
  const auto& object = parsed->get_object();
  // A header naming extensions the verifier must understand ("crit") is
  // one this client cannot honour.
  if (object.contains("crit")) return fail(ErrorKind::InvalidInput, "id_token header has critical extensions");
  JwsParts parts;
  parts.alg = stringMember(object, "alg");
  parts.kid = stringMember(object, "kid");
  // Taken from the token as received, because the signature covers the encoded text; encoding the
  // decoded parts again could give different bytes.
  parts.signingInput = std::string(token.substr(0, second));
  parts.signature = std::move(*signature);
  parts.payload = std::move(*payload);
  return parts;
}

Result<IdentityClaims> checkIdTokenClaims(std::string_view payloadJson, const IdTokenExpectations& expected) {
  auto value = json::parseFirstJsonValue(payloadJson);
  if (!value || !value->is_object()) return fail(ErrorKind::InvalidInput, "id_token payload is not a JSON object");
  const auto& claims = value->get_object();
  auto refuse = [](const std::string& why) { return fail(ErrorKind::InvalidInput, "id_token " + why); };

  // A missing or non-text "iss" reads as "" and so fails against any configured issuer.
  if (!expected.issuer.empty() && stringMember(claims, "iss") != expected.issuer) {
    return refuse("issuer \"" + stringMember(claims, "iss") + "\" is not \"" + expected.issuer + "\"");
  }
  // "aud" may be one text or a list; both end up in this list, and entries that aren't text are
  // left out.
  std::vector<std::string> audiences;
  if (const auto* aud = claims.if_contains("aud")) {
    if (aud->is_string()) audiences.emplace_back(aud->get_string());
    if (aud->is_array()) {
      for (const auto& a : aud->get_array()) {
        if (a.is_string()) audiences.emplace_back(a.get_string());
      }
    }
  }
  if (std::find(audiences.begin(), audiences.end(), expected.clientID) == audiences.end()) {
    return refuse("audience does not include this client");
  }
  std::string azp = stringMember(claims, "azp");
  // Presence is tested with `contains`, so an "azp" that isn't text is still compared, as "". With
  // two audiences and no "azp" the comparison is also against "", which refuses the token for any
  // non-empty client ID.
  if ((audiences.size() > 1 || claims.contains("azp")) && azp != expected.clientID) {
    return refuse("authorized party is not this client");
  }
  double now = std::chrono::duration<double>(expected.now.time_since_epoch()).count();
  double skew = static_cast<double>(expected.allowedSkew.count());
  auto exp = numericDate(claims, "exp");
  if (!exp) return refuse("has no expiry");
  // With an expiry of 1000 and a skew of 120, the token passes at 1119 and is refused from 1120
  // on.
  if (now >= *exp + skew) return refuse("has expired");
  auto iat = numericDate(claims, "iat");
  if (!iat) return refuse("has no issue time");
  // The same tolerance in the other direction: at 1000, an issue time up to 1120 is accepted.
  if (*iat > now + skew) return refuse("is issued in the future");

  // Runs last, so a token that fails a check above never yields an identity. A claim of the wrong
  // kind fails here even though the checks passed.
  auto identity = claimsFromJson(payloadJson);
  if (!identity) return fail(identity.error().wrap("parse id_token payload"));
  return identity;
}

}  // namespace tessaly
