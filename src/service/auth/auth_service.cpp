/*
 * Carries out the OpenID Connect authorization-code sign-in with one provider. NewSignIn makes the
 * secrets, LoginURL sends the browser off with them, ExchangeCode trades the returned code for
 * tokens, and the ID token or the userinfo endpoint then yields the claims. Discover fills the
 * gaps in the configured endpoints; mu_ guards that shared result, and requests work on copies so
 * that mu_ is not held during network calls. The signing keys are cached separately under keysMu_.
 */
#include "service/auth/auth_service.hpp"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

#include "json/reader.hpp"
#include "service/auth/id_token.hpp"
#include "service/auth/outbound.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

namespace bj = boost::json;

using Fields = std::vector<std::pair<const char*, std::string>>;

// Keeps the fields in the given order and encodes names and values. The result serves both as a
// URL query and as a POST body.
std::string formBody(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += formEncode(name);
    out += '=';
    out += formEncode(value);
  }
  return out;
}

Status readString(const bj::object& o, std::string_view name, std::string& out) {
  return json::readStringMember(o, name, out);
}

// A JSON null becomes an empty object, so callers see absent fields and not an error.
Result<bj::object> parseObject(std::string_view text) {
  auto value = json::parseFirstJsonValue(text);
  if (!value) return fail(value.error());
  if (value->is_null()) return bj::object{};
  if (!value->is_object()) return fail(ErrorKind::InvalidInput, "json: cannot unmarshal a non-object value");
  return std::move(value->get_object());
}

// Checks that a URL parses before any request is attempted.
Status checkURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return fail(ErrorKind::InvalidInput, "parse \"" + url + "\": " + parsed.error().message());
  return {};
}

// 32 random bytes as base64url: 43 characters, within RFC 7636's 43..128.
Result<std::string> randomToken() {
  auto hex = randomHex(32);
  if (!hex) return fail(hex.error());
  std::string bytes;
  // Turns each pair of hex digits back into one byte. Encoding the 64 digits themselves would give
  // 86 characters instead of 43.
  for (size_t i = 0; i + 1 < hex->size(); i += 2) bytes += static_cast<char>(std::stoi(hex->substr(i, 2), nullptr, 16));
  return encodeBase64Url(bytes);
}

// Lets a path be appended without a double slash, and lets two spellings of an issuer that differ
// only in trailing slashes compare equal.
std::string trimTrailingSlash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool listHas(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string orNone(const std::string& text) { return text.empty() ? "(none)" : text; }

}  // namespace

// The S256 method of PKCE: the raw digest is encoded, not its hex form, so 32 bytes become 43
// characters. LoginURL sends this value, and the provider recomputes it from the verifier that
// ExchangeCode sends.
std::string codeChallenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return encodeBase64Url(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Shared by the userinfo reply and the payload of ParseIDToken. Absent or null members stay empty,
// while a member of the wrong type fails the whole set.
Result<IdentityClaims> claimsFromJson(std::string_view text) {
  auto object = parseObject(text);
  if (!object) return fail(object.error());
  std::string sub, preferred, name, email, role, nonce;
  const std::pair<const char*, std::string*> fields[] = {{"sub", &sub},   {"preferred_username", &preferred},
                                                         {"name", &name}, {"email", &email},
                                                         {"role", &role}, {"nonce", &nonce}};
  for (auto [key, field] : fields) {
    if (auto ok = readString(*object, key, *field); !ok) return fail(ok.error());
  }
  std::string firstGroup;
  if (const auto* groups = json::findMember(*object, "groups"); groups && !groups->is_null()) {
    if (!groups->is_array())
      return fail(ErrorKind::InvalidInput, "json: cannot unmarshal into field groups of type []string");
    for (const auto& g : groups->get_array()) {
      // Null entries are let through, but a number or an object among the groups is an error even
      // when a role claim makes the groups irrelevant.
      if (!g.is_string() && !g.is_null()) {
        return fail(ErrorKind::InvalidInput, "json: cannot unmarshal into field groups of type string");
      }
    }
    // Only the first entry counts: ["staff","dev"] gives "staff", and [null,"dev"] gives no group.
    if (!groups->get_array().empty() && groups->get_array()[0].is_string()) {
      firstGroup = std::string(groups->get_array()[0].get_string());
    }
  }
  IdentityClaims claims;
  claims.user.ID = sub;
  // The first non-empty of name, preferred_username and email wins.
  claims.user.Name = !name.empty() ? name : !preferred.empty() ? preferred : email;
  claims.user.Role = !role.empty() ? role : firstGroup;
  claims.nonce = nonce;
  // Set after the fallbacks, so claims that carry just an email still count as having a name.
  claims.hasName = !claims.user.Name.empty();
  return claims;
}

AuthService::AuthService(AuthServiceOptions options) : options_(std::move(options)) {
  initOutbound();
  // The configured endpoints are usable at once, without waiting for discovery. clientAuth keeps
  // its default until Discover sets it.
  endpoints_ = {.authURI = options_.authURI,
                .tokenURI = options_.tokenURI,
                .userinfoURI = options_.userinfoURI,
                .endSessionURI = options_.endSessionURI,
                .jwksURI = options_.jwksURI};
}

// Returns a copy, so a caller sees one consistent set even if Discover replaces the endpoints
// meanwhile.
ProviderEndpoints AuthService::endpoints() const {
  std::lock_guard lock(mu_);
  return endpoints_;
}

// Asks only about the endpoints for sign-in and token verification. A missing userinfo or
// end-session endpoint does not count here, although Discover would still fetch the document for
// it.
bool AuthService::needsDiscovery() const {
  if (options_.issuerURI.empty()) return false;
  std::lock_guard lock(mu_);
  return !discovered_ && (endpoints_.authURI.empty() || endpoints_.tokenURI.empty() || endpoints_.jwksURI.empty());
}

// The answer can change from false to true once Discover learns a key set address.
bool AuthService::verifiesIdTokens() const {
  std::lock_guard lock(mu_);
  return !endpoints_.jwksURI.empty();
}

// Keeps the scheme, host and port of the redirect URL and drops its path and query. The result is
// empty when that URL is not absolute or has no authority.
std::string AuthService::homeURL() const {
  auto parsed = boost::urls::parse_absolute_uri(options_.redirectURL);
  if (!parsed || !parsed->has_authority()) return "";
  return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority()) + "/";
}

bool AuthService::publicHttps() const {
  auto parsed = boost::urls::parse_absolute_uri(options_.redirectURL);
  // URL schemes ignore letter case, so "HTTPS" counts too. A redirect URL that does not parse
  // gives false.
  return parsed && equalsIgnoreCase(parsed->scheme(), "https");
}

// Fetches and reads the discovery document without touching the service's state; Discover decides
// what to keep.
Result<ProviderMetadata> AuthService::FetchMetadata(const CancelScope& scope, const std::string& issuer,
                                                    std::chrono::milliseconds timeout) {
  OutboundRequest request;
  request.url = trimTrailingSlash(issuer) + "/.well-known/openid-configuration";
  request.timeout = timeout;
  request.headers = {{"Accept", "application/json"}};
  if (auto ok = checkURL(request.url); !ok) return fail(ok.error().wrap("create discovery request"));
  auto reply = sendOutbound(scope, request);
  if (!reply) return fail(reply.error().error.wrap("discovery request failed"));
  if (reply->status != 200) {
    // An error page can be long, so only its first 512 bytes go into the message.
    return fail(ErrorKind::Internal,
                "discovery endpoint returned " + std::to_string(reply->status) + ": " + reply->body.substr(0, 512));
  }
  auto object = parseObject(reply->body);
  if (!object) return fail(object.error().wrap("parse discovery document"));
  ProviderMetadata meta;
  // A member missing from the document leaves its endpoint empty, which is no error here.
  const std::pair<const char*, std::string*> fields[] = {{"issuer", &meta.issuer},
                                                         {"authorization_endpoint", &meta.endpoints.authURI},
                                                         {"token_endpoint", &meta.endpoints.tokenURI},
                                                         {"userinfo_endpoint", &meta.endpoints.userinfoURI},
                                                         {"end_session_endpoint", &meta.endpoints.endSessionURI},
                                                         {"jwks_uri", &meta.endpoints.jwksURI}};
  for (auto [key, field] : fields) {
    if (auto ok = readString(*object, key, *field); !ok) return fail(ok.error().wrap("parse discovery document"));
  }
  // A value that is not an array, and entries that are not strings, are ignored instead of failing
  // the discovery.
  if (const auto* methods = object->if_contains("token_endpoint_auth_methods_supported");
      methods && methods->is_array()) {
    for (const auto& m : methods->get_array()) {
      if (m.is_string()) meta.tokenAuthMethods.emplace_back(m.get_string());
    }
  }
  // The provider's default when it lists nothing is client_secret_basic; a
  // list that offers client_secret_post (or only other methods, which this
  // client cannot use anyway) keeps the secret in the body.
  bool basicOnly = meta.tokenAuthMethods.empty() ? false
                                                 : listHas(meta.tokenAuthMethods, "client_secret_basic") &&
                                                       !listHas(meta.tokenAuthMethods, "client_secret_post");
  // A list with client_secret_basic and private_key_jwt gives Basic; one that also has
  // client_secret_post gives Post.
  meta.endpoints.clientAuth = basicOnly ? ClientAuth::Basic : ClientAuth::Post;
  return meta;
}

// Works in three steps: claim the attempt under the lock, fetch without it, then publish the
// result under it again. Success without a request means that no issuer is set, that all endpoints
// are configured or that an earlier call already succeeded.
Status AuthService::Discover(const CancelScope& scope, std::chrono::milliseconds retryAfter) {
  if (options_.issuerURI.empty()) return {};
  if (!options_.authURI.empty() && !options_.tokenURI.empty() && !options_.userinfoURI.empty() &&
      !options_.endSessionURI.empty() && !options_.jwksURI.empty()) {
    return {};  // every endpoint set explicitly: nothing to learn
  }
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // The default time point stands for "never tried". The steady clock may start near zero at
    // boot, so without this test a first attempt could look like a recent one.
    bool tried = lastDiscovery_ != std::chrono::steady_clock::time_point{};
    if (discovered_) return {};
    if (tried && now - lastDiscovery_ < retryAfter)
      return fail(ErrorKind::Internal, "provider discovery failed recently");
    // Stamped before the fetch, so a second caller that arrives while it runs is turned away and
    // does not send the same request, as long as retryAfter has not passed.
    lastDiscovery_ = now;
  }
  auto meta = FetchMetadata(scope, options_.issuerURI, options_.timeout);
  if (!meta) {
    std::lock_guard lock(mu_);
    // Endpoints still missing: try again on a later sign-in.
    if (endpoints_.authURI.empty() || endpoints_.tokenURI.empty()) lastDiscovery_ = std::chrono::steady_clock::now();
    return fail(meta.error());
  }
  if (trimTrailingSlash(meta->issuer) != trimTrailingSlash(options_.issuerURI)) {
    logf("OIDC discovery: the document names issuer %s, configured is %s", meta->issuer, options_.issuerURI);
  }
  ProviderEndpoints found;
  {
    std::lock_guard lock(mu_);
    // Explicit settings win over the document.
    auto pick = [](const std::string& configured, const std::string& discovered) {
      return configured.empty() ? discovered : configured;
    };
    // Merges from options_ and not from the current endpoints_: a configured token address stays,
    // while an empty key set address takes the document's value.
    endpoints_.authURI = pick(options_.authURI, meta->endpoints.authURI);
    endpoints_.tokenURI = pick(options_.tokenURI, meta->endpoints.tokenURI);
    endpoints_.userinfoURI = pick(options_.userinfoURI, meta->endpoints.userinfoURI);
    endpoints_.endSessionURI = pick(options_.endSessionURI, meta->endpoints.endSessionURI);
    endpoints_.jwksURI = pick(options_.jwksURI, meta->endpoints.jwksURI);
    // There is no configured counterpart for this one, so the document decides.
    endpoints_.clientAuth = meta->endpoints.clientAuth;
    discoveredIssuer_ = meta->issuer;
    discovered_ = true;
    // Copied so that the log line below can be built after the lock is released.
    found = endpoints_;
  }
  std::string methods;
  for (const auto& m : meta->tokenAuthMethods) methods += (methods.empty() ? "" : ",") + m;
  logf(
      "OIDC discovery from %s: authorization=%s token=%s userinfo=%s end_session=%s jwks=%s token_auth_methods=%s "
      "(secret sent %s)",
      options_.issuerURI, orNone(found.authURI), orNone(found.tokenURI), orNone(found.userinfoURI),
      orNone(found.endSessionURI), orNone(found.jwksURI), methods.empty() ? "(not listed)" : methods,
      found.clientAuth == ClientAuth::Basic ? "as Basic credentials" : "in the form body");
  return {};
}

// Only the challenge leaves here; the verifier has to be kept with the pending sign-in until
// ExchangeCode. The provider returns state in the redirect and nonce inside the ID token, which
// ties both answers to this sign-in.
std::string AuthService::LoginURL(const PendingSignIn& signIn) const {
  return endpoints().authURI + "?" +
         formBody({{"client_id", options_.clientID},
                   {"code_challenge", codeChallenge(signIn.codeVerifier)},
                   {"code_challenge_method", "S256"},
                   {"nonce", signIn.nonce},
                   {"redirect_uri", options_.redirectURL},
                   {"response_type", "code"},
                   {"scope", "openid profile email"},
                   {"state", signIn.state}});
}

// The verifier must be the one whose challenge went into LoginURL for this sign-in, or the
// provider refuses the code.
Result<TokenResponse> AuthService::ExchangeCode(const CancelScope& scope, const std::string& code,
                                                const std::string& codeVerifier) const {
  // One copy for the whole call, so the token address and the way of sending the secret belong
  // together.
  ProviderEndpoints endpoints = this->endpoints();
  if (auto ok = checkURL(endpoints.tokenURI); !ok) return fail(ok.error().wrap("create token request"));
  OutboundRequest request;
  request.method = "POST";
  request.url = endpoints.tokenURI;
  request.timeout = options_.timeout;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The client ID goes into the body in both modes; only the place of the secret differs.
  Fields fields{{"client_id", options_.clientID}};
  if (endpoints.clientAuth == ClientAuth::Basic) {
    // RFC 6749, section 2.3.1: each part form-encoded before joining.
    request.headers.emplace_back("Authorization", "Basic " + encodeBase64(formEncode(options_.clientID) + ":" +
                                                                          formEncode(options_.clientSecret)));
  } else {
    fields.emplace_back("client_secret", options_.clientSecret);
  }
  fields.emplace_back("code", code);
  // With an empty verifier the field is left out altogether, not sent as an empty value.
  if (!codeVerifier.empty()) fields.emplace_back("code_verifier", codeVerifier);
  fields.emplace_back("grant_type", "authorization_code");
  // Has to equal the redirect_uri sent by LoginURL, since the provider compares the two; both come
  // from options_.
  fields.emplace_back("redirect_uri", options_.redirectURL);
  request.body = formBody(fields);
  auto reply = sendOutbound(scope, request);
  if (!reply) {
    // Tells a reply that broke off while being read from a request that failed earlier.
    const char* context =
        reply.error().stage == OutboundStage::ReadBody ? "read token response" : "token request failed";
    return fail(reply.error().error.wrap(context));
  }
  if (reply->status != 200) {
    return fail(ErrorKind::Internal, "token endpoint returned " + std::to_string(reply->status) + ": " + reply->body);
  }
  auto object = parseObject(reply->body);
  if (!object) return fail(object.error().wrap("parse token response"));
  TokenResponse token;
  const std::pair<const char*, std::string*> tokenFields[] = {
      {"access_token", &token.access_token}, {"id_token", &token.id_token}, {"token_type", &token.token_type}};
  for (auto [key, field] : tokenFields) {
    if (auto ok = readString(*object, key, *field); !ok) return fail(ok.error().wrap("parse token response"));
  }
  // Absent or null leaves the default lifetime. Only an integer that fits is taken: 3600 passes,
  // while "3600" and 3600.0 fail the exchange.
  if (const auto* expires = json::findMember(*object, "expires_in"); expires && !expires->is_null()) {
    if (expires->is_int64()) {
      token.expires_in = expires->get_int64();
    } else {
      return fail(ErrorKind::InvalidInput,
                  "parse token response: json: cannot unmarshal into field expires_in of type int64");
    }
  }
  return token;
}

// Asks the provider who the access token belongs to. Nothing is cached, so each call costs one
// request.
Result<IdentityClaims> AuthService::GetUserInfo(const CancelScope& scope, const std::string& accessToken) const {
  std::string url = endpoints().userinfoURI;
  if (auto ok = checkURL(url); !ok) return fail(ok.error().wrap("create userinfo request"));
  OutboundRequest request;
  request.url = url;
  request.timeout = options_.timeout;
  request.headers = {{"Authorization", "Bearer " + accessToken}};
  auto reply = sendOutbound(scope, request);
  if (!reply) {
    const char* context =
        reply.error().stage == OutboundStage::ReadBody ? "read userinfo response" : "userinfo request failed";
    return fail(reply.error().error.wrap(context));
  }
  if (reply->status != 200) {
    return fail(ErrorKind::Internal,
                "userinfo endpoint returned " + std::to_string(reply->status) + ": " + reply->body);
  }
  auto claims = claimsFromJson(reply->body);
  if (!claims) return fail(claims.error().wrap("parse userinfo response"));
  return claims;
}

// Only decodes the payload. The signature is not looked at; checking it is the part of
// VerifyIDToken.
Result<IdentityClaims> AuthService::ParseIDToken(const std::string& token) {
  size_t first = token.find('.');
  if (first == std::string::npos) return fail(ErrorKind::InvalidInput, "invalid id_token format");
  size_t second = token.find('.', first + 1);
  // For "aa.bb.cc" the dots are at 2 and 5, which gives "bb". Without a second dot the payload
  // runs to the end of the token.
  std::string_view payload =
      std::string_view(token).substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  auto bytes = decodeBase64Url(payload, false);
  // A second attempt with the other decoding mode; if that fails as well, its error is the one
  // reported.
  if (!bytes) bytes = decodeBase64Url(payload, true);
  if (!bytes) return fail(bytes.error().wrap("decode id_token payload"));
  auto claims = claimsFromJson(*bytes);
  if (!claims) return fail(claims.error().wrap("parse id_token payload"));
  return claims;
}

// Returns the cached key set or fetches a new one. keysMu_ stays held during the request, so
// callers that arrive meanwhile wait and then use the fresh set instead of each fetching it. After
// a failed fetch the old set stays in place.
Result<std::shared_ptr<const SigningKeys>> AuthService::keysFor(const CancelScope& scope, const std::string& uri,
                                                                const std::string& kid) const {
  std::lock_guard lock(keysMu_);
  auto now = std::chrono::steady_clock::now();
  // The cache is tied to its address, so a key set address changed by Discover forces a fetch
  // whatever the age.
  bool stale = !keys_ || keysURI_ != uri || now - keysFetched_ >= options_.keyMaxAge;
  // A key the set does not name: the provider may have rotated its keys.
  bool unknownKey = !stale && !kid.empty() && !keys_->hasKey(kid);
  bool mayRefetch = lastKeyRefetch_ == std::chrono::steady_clock::time_point{} ||
                    now - lastKeyRefetch_ >= options_.keyRefetchInterval;
  // While a refetch is not yet allowed, an unknown key gets the old set. A token without a key
  // name never triggers a refetch by itself.
  if (!stale && !(unknownKey && mayRefetch)) return keys_;
  // Stamped before the request, so a failed refetch uses up the interval too. With an interval of
  // 60 s, a run of tokens naming unknown keys causes at most one such refetch a minute.
  if (unknownKey) lastKeyRefetch_ = now;

  OutboundRequest request;
  request.url = uri;
  request.timeout = options_.timeout;
  request.headers = {{"Accept", "application/json"}};
  if (auto ok = checkURL(uri); !ok) return fail(ok.error().wrap("create key set request"));
  auto reply = sendOutbound(scope, request);
  if (!reply) return fail(reply.error().error.wrap("key set request failed"));
  if (reply->status != 200) {
    return fail(ErrorKind::Internal,
                "key set endpoint returned " + std::to_string(reply->status) + ": " + reply->body.substr(0, 512));
  }
  auto parsed = SigningKeys::parse(reply->body);
  if (!parsed) return fail(parsed.error().wrap("parse key set"));
  // A new object replaces the old one, which is never modified. Callers that still verify with the
  // previous set keep it alive through their shared pointer.
  keys_ = std::make_shared<const SigningKeys>(std::move(*parsed));
  keysURI_ = uri;
  keysFetched_ = now;
  return keys_;
}

// The order matters: the token is split to learn its key name, the signature is verified, and only
// then are the claims read. The nonce is not among the expectations passed on, so comparing it
// with the pending sign-in is left to the caller.
Result<IdentityClaims> AuthService::VerifyIDToken(const CancelScope& scope, const std::string& token) const {
  std::string jwksURI, issuer;
  {
    // Both values are read under one lock, so they come from the same state of discovery.
    std::lock_guard lock(mu_);
    jwksURI = endpoints_.jwksURI;
    issuer = discovered_ ? discoveredIssuer_ : options_.issuerURI;
  }
  auto parts = splitJws(token);
  if (!parts) return fail(parts.error());
  auto keys = keysFor(scope, jwksURI, parts->kid);
  if (!keys) return fail(keys.error().wrap("verify id_token"));
  if (auto ok = (*keys)->verify(parts->alg, parts->kid, parts->signingInput, parts->signature); !ok) {
    return fail(ok.error());
  }
  return checkIdTokenClaims(
      parts->payload,
      IdTokenExpectations{.issuer = issuer, .clientID = options_.clientID, .now = std::chrono::system_clock::now()});
}

Result<std::string> AuthService::GenerateState() {
  auto state = randomHex(32);
  if (!state) return fail(state.error().wrap("generate state"));
  return state;
}

// Draws three independent random values; if one cannot be made, no sign-in is returned.
Result<PendingSignIn> AuthService::NewSignIn() {
  auto state = GenerateState();
  if (!state) return fail(state.error());
  auto verifier = randomToken();
  if (!verifier) return fail(verifier.error().wrap("generate state"));
  auto nonce = randomToken();
  if (!nonce) return fail(nonce.error().wrap("generate state"));
  // The values are matched to the members by position. All three are strings, so a swapped order
  // would still compile.
  return PendingSignIn{*state, *verifier, *nonce};
}

// An empty result means that no end-session endpoint is known, so there is no provider page to
// send the browser to. The two optional fields are left out when empty.
std::string AuthService::LogoutURL(const std::string& idToken, const std::string& postLogoutRedirect) const {
  std::string endSession = endpoints().endSessionURI;
  if (endSession.empty()) return "";
  Fields fields{{"client_id", options_.clientID}};
  if (!idToken.empty()) fields.emplace_back("id_token_hint", idToken);
  if (!postLogoutRedirect.empty()) fields.emplace_back("post_logout_redirect_uri", postLogoutRedirect);
  // The endpoint may already carry a query; one ending in "?a=1" is continued with "&".
  return endSession + (endSession.find('?') == std::string::npos ? "?" : "&") + formBody(fields);
}

}  // namespace tessaly
