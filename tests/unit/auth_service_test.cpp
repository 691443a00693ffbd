#include "service/auth/auth_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "fake_idp.hpp"
#include "service/auth/outbound.hpp"

using namespace tessaly;
using testsupport::FakeIdp;
using testsupport::IdpReply;
using testsupport::IdpRequest;
using testsupport::makeIdToken;

namespace {

AuthServiceOptions optionsFor(const FakeIdp& idp) {
  return {.clientID = "client 1",
          .clientSecret = "s3cr&t",
          .authURI = "https://idp.example/authorize",
          .tokenURI = idp.url("/token"),
          .userinfoURI = idp.url("/userinfo"),
          .redirectURL = "https://app.example/auth/callback"};
}

}  // namespace

TEST(AuthService, LoginURLIsSortedAndFormEncoded) {
  AuthService auth({.clientID = "client 1", .authURI = "https://idp/authorize?x=1", .redirectURL = "https://a/cb"});
  PendingSignIn signIn{"abc", "verifier-with-43-characters-of-base64url-xx", "n-1"};
  EXPECT_EQ(auth.LoginURL(signIn),
            "https://idp/authorize?x=1?client_id=client+1&code_challenge=" + testsupport::s256(signIn.codeVerifier) +
                "&code_challenge_method=S256&nonce=n-1&redirect_uri=https%3A%2F%2Fa%2Fcb&response_type=code"
                "&scope=openid+profile+email&state=abc");
  // Computed with another SHA-256 and base64url implementation.
  EXPECT_EQ(codeChallenge("dBjftJeZ4CVP-mJ92K9Np6bc_6DZ2oF3xtC5UDmbwa4"),
            "oCPP4NOVaeWUvU8cFOmTLQTaO4krCsme5eE1jCvf41s");

  auto first = AuthService::NewSignIn();
  auto second = AuthService::NewSignIn();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::regex_match(first->state, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(first->codeVerifier, std::regex("[A-Za-z0-9_-]{43}"))) << first->codeVerifier;
  EXPECT_TRUE(std::regex_match(first->nonce, std::regex("[A-Za-z0-9_-]{43}"))) << first->nonce;
  EXPECT_NE(first->codeVerifier, second->codeVerifier);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->codeVerifier, first->nonce);
}

TEST(AuthService, ExchangesTheCodeWithAFormBody) {
  FakeIdp idp;
  idp.setToken([](const IdpRequest&) {
    return IdpReply{200, R"({"access_token":"at","id_token":"x.y","token_type":"Bearer","expires_in":60,"extra":[1]})"};
  });
  AuthService auth(optionsFor(idp));
  CancelScope scope;
  auto token = auth.ExchangeCode(scope, "the code", "verifier-1");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->access_token, "at");
  EXPECT_EQ(token->id_token, "x.y");
  EXPECT_EQ(token->expires_in, 60);
  auto seen = idp.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(
      seen.body,
      "client_id=client+1&client_secret=s3cr%26t&code=the+code&code_verifier=verifier-1&grant_type=authorization_code"
      "&redirect_uri=https%3A%2F%2Fapp.example%2Fauth%2Fcallback");
  EXPECT_EQ(seen.headers.count("authorization"), 0u);
}

TEST(AuthService, ReportsEachFailureWithItsText) {
  FakeIdp idp;
  AuthService auth(optionsFor(idp));
  CancelScope scope;
  struct Case {
    IdpReply reply;
    std::string want;  // prefix of the error
  } cases[] = {
      {{400, R"({"error":"invalid_grant"})"}, R"(token endpoint returned 400: {"error":"invalid_grant"})"},
      {{200, "not json"}, "parse token response: "},
      {{200, R"({"access_token":"a","expires_in":"60"})"}, "parse token response: "},
      {{200, R"({"access_token":"a","expires_in":1.5})"}, "parse token response: "},
      {{200, R"({"access_token":7})"}, "parse token response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    idp.setToken([&](const IdpRequest&) { return c.reply; });
    auto token = auth.ExchangeCode(scope, "c", "v");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message().rfind(c.want, 0), 0u) << token.error().message();
  }

  AuthService unreachable({.tokenURI = "http://127.0.0.1:1/token", .userinfoURI = "http://127.0.0.1:1/u"});
  auto refused = unreachable.ExchangeCode(scope, "c", "v");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("token request failed: Post \"http://127.0.0.1:1/token\": ", 0), 0u)
      << refused.error().message();
  AuthService malformed({.tokenURI = "http://bad host/%zz", .userinfoURI = "http://[::1"});
  EXPECT_EQ(malformed.ExchangeCode(scope, "c", "v").error().message().rfind("create token request: ", 0), 0u);
  EXPECT_EQ(malformed.GetUserInfo(scope, "t").error().message().rfind("create userinfo request: ", 0), 0u);

  idp.setUserinfo([](const IdpRequest&) { return IdpReply{403, "nope"}; });
  EXPECT_EQ(auth.GetUserInfo(scope, "t").error().message(), "userinfo endpoint returned 403: nope");
  idp.setUserinfo([](const IdpRequest&) { return IdpReply{200, R"({"sub":"a","groups":"admins"})"}; });
  EXPECT_EQ(auth.GetUserInfo(scope, "t").error().message().rfind("parse userinfo response: ", 0), 0u);
}

TEST(AuthService, TimesOutAndCancelsPromptly) {
  FakeIdp idp;
  idp.setToken([](const IdpRequest&) { return IdpReply{200, "{}", 5000}; });
  auto options = optionsFor(idp);
  options.timeout = std::chrono::milliseconds(300);
  AuthService auth(options);
  CancelScope scope;
  auto start = std::chrono::steady_clock::now();
  auto token = auth.ExchangeCode(scope, "c", "v");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().message().find("token request failed: "), std::string::npos) << token.error().message();
  EXPECT_NE(token.error().message().find("deadline exceeded"), std::string::npos) << token.error().message();
  EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the reply would have come after 5 s";

  CancelScope cancelled;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled.cancel();
  });
  start = std::chrono::steady_clock::now();
  auto second = AuthService(optionsFor(idp)).ExchangeCode(cancelled, "c", "v");
  canceller.join();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("context canceled"), std::string::npos) << second.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(AuthService, RefusesOversizedReplies) {
  FakeIdp idp;
  idp.setUserinfo([](const IdpRequest& r) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer tok");
    return IdpReply{200, "{\"sub\":\"" + std::string(20 * 1024 * 1024, 'x') + "\"}"};
  });
  AuthService auth(optionsFor(idp));
  CancelScope scope;
  auto user = auth.GetUserInfo(scope, "tok");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message().rfind("read userinfo response: ", 0), 0u) << user.error().message();
}

TEST(AuthService, ParsesIdTokensAndMapsClaims) {
  struct Case {
    std::string token;
    std::string want;  // "id/name/role" or the error text prefix
  } cases[] = {
      {makeIdToken(R"({"sub":"u1","name":"Ann","preferred_username":"ann","role":"admin"})"), "u1/Ann/admin"},
      {makeIdToken(R"({"sub":"u2","name":"","preferred_username":"bo"})"), "u2/bo/"},
      {makeIdToken(R"({"sub":"u5","email":"e@x.org"})"), "u5/e@x.org/"},
      {makeIdToken(R"({"sub":"u3","groups":["g1","g2"]})"), "u3//g1"},
      {makeIdToken(R"({"sub":"u4","role":"","groups":[]})"), "u4//"},
      {makeIdToken(R"({"name":"nobody"})"), "/nobody/"},
      {makeIdToken(R"({"sub":"p"})", true), "p//"},  // padded payload: second attempt
      {"a." + testsupport::base64Url(R"({"sub":"two"})", false), "two//"},
      {"no-dots-at-all", "invalid id_token format"},
      {"a.!!!.c", "decode id_token payload: illegal base64 data at input byte "},
      {makeIdToken(R"({"sub":1})"), "parse id_token payload: "},
      {makeIdToken(R"({"sub":"x","groups":"g"})"), "parse id_token payload: "},
      {makeIdToken("[1,2]"), "parse id_token payload: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto claims = AuthService::ParseIDToken(c.token);
    if (claims) {
      const UserInfo& user = claims->user;
      EXPECT_EQ(user.ID + "/" + user.Name + "/" + user.Role, c.want);
      EXPECT_EQ(claims->hasName, !user.Name.empty());
    } else {
      EXPECT_EQ(claims.error().message().rfind(c.want, 0), 0u) << claims.error().message();
    }
  }
  auto withNonce = AuthService::ParseIDToken(makeIdToken(R"({"sub":"u","nonce":"n-1"})"));
  ASSERT_TRUE(withNonce);
  EXPECT_EQ(withNonce->nonce, "n-1");
  EXPECT_FALSE(withNonce->hasName);
}

TEST(AuthService, DiscoveryFillsWhatIsNotSetExplicitly) {
  FakeIdp idp;
  idp.actAsProvider(
      {.discovery = true, .tokenAuthMethods = {"client_secret_basic", "private_key_jwt"}, .endSession = true});
  AuthService auth({.clientID = "tessaly",
                    .clientSecret = "client-secret-value",
                    .userinfoURI = "https://explicit.example/userinfo",
                    .redirectURL = "http://app.home:3001/auth/callback",
                    .issuerURI = idp.url("/")});
  EXPECT_TRUE(auth.needsDiscovery());
  CancelScope scope;
  ASSERT_TRUE(auth.Discover(scope));
  EXPECT_FALSE(auth.needsDiscovery());
  ProviderEndpoints e = auth.endpoints();
  EXPECT_EQ(e.authURI, idp.url("/authorize"));
  EXPECT_EQ(e.tokenURI, idp.url("/token"));
  EXPECT_EQ(e.userinfoURI, "https://explicit.example/userinfo");  // the explicit setting wins
  EXPECT_EQ(e.endSessionURI, idp.url("/logout"));
  EXPECT_EQ(e.clientAuth, ClientAuth::Basic);
  EXPECT_EQ(idp.requests("/.well-known/openid-configuration").size(),
            1u);  // the trailing slash of the issuer is dropped

  // Basic-only provider: the secret moves to the Authorization header, and the provider accepts it.
  auto location = auth.LoginURL({"s", "v-123", "n"});
  auto query = testsupport::parseForm(location.substr(location.find('?') + 1));
  EXPECT_EQ(query["code_challenge"], testsupport::s256("v-123"));
  // Fetch a code as the browser would, then exchange it.
  {
    std::string target = location.substr(location.find("/authorize"));
    CancelScope s;
    OutboundRequest get;
    get.url = idp.url(target);
    auto reply = sendOutbound(s, get);
    ASSERT_TRUE(reply);
  }
  auto token = auth.ExchangeCode(scope, "code-1", "v-123");
  ASSERT_TRUE(token) << token.error().message();
  auto tokenRequest = idp.requests("/token").at(0);
  EXPECT_EQ(tokenRequest.body.find("client_secret"), std::string::npos) << tokenRequest.body;
  EXPECT_EQ(tokenRequest.headers["authorization"], "Basic dGVzc2FseTpjbGllbnQtc2VjcmV0LXZhbHVl");

  EXPECT_EQ(auth.LogoutURL("tok.en", auth.homeURL()),
            idp.url("/logout") +
                "?client_id=tessaly&id_token_hint=tok.en&post_logout_redirect_uri=http%3A%2F%2Fapp.home%3A3001%2F");
  EXPECT_FALSE(auth.publicHttps());
  EXPECT_EQ(AuthService({.endSessionURI = ""}).LogoutURL("t", "/"), "");
}

TEST(AuthService, DiscoveryFailuresAreRetriedButNotHammered) {
  FakeIdp idp;
  idp.setRoute("/.well-known/openid-configuration", [](const IdpRequest&) { return IdpReply{503, "down"}; });
  AuthService auth({.issuerURI = idp.url("")});
  CancelScope scope;
  auto first = auth.Discover(scope, std::chrono::milliseconds(300));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "discovery endpoint returned 503: down");
  EXPECT_FALSE(auth.Discover(scope, std::chrono::milliseconds(300)));
  EXPECT_EQ(idp.requests().size(), 1u) << "a second attempt right away is refused without asking";

  idp.actAsProvider({.discovery = true});  // the provider comes up
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  ASSERT_TRUE(auth.Discover(scope, std::chrono::milliseconds(300)));
  EXPECT_EQ(auth.endpoints().tokenURI, idp.url("/token"));
  EXPECT_EQ(auth.endpoints().clientAuth, ClientAuth::Post);  // methods not listed: the body, as before

  for (std::string body : {std::string("not json"), std::string(R"({"token_endpoint":7})")}) {
    FakeIdp broken;
    broken.setRoute("/.well-known/openid-configuration", [&](const IdpRequest&) { return IdpReply{200, body}; });
    auto meta = AuthService::FetchMetadata(scope, broken.url(""), std::chrono::milliseconds(2000));
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().message().rfind("parse discovery document: ", 0), 0u) << meta.error().message();
  }
}

namespace {

std::string claimsAt(int64_t iatOffset, int64_t expOffset, const std::string& extra = "") {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return R"({"sub":"alice","name":"Alice","iss":"https://idp.example","aud":"client 1","iat":)" +
         std::to_string(now + iatOffset) + ",\"exp\":" + std::to_string(now + expOffset) + extra + "}";
}

}  // namespace

TEST(AuthService, IdTokensAreVerifiedAgainstThePublishedKeys) {
  using testsupport::TokenSigner;
  TokenSigner rsa(TokenSigner::Kind::Rsa, "rsa-1");
  TokenSigner ec(TokenSigner::Kind::P256, "ec-1");
  TokenSigner ed(TokenSigner::Kind::Ed25519, "ed-1");
  TokenSigner stranger(TokenSigner::Kind::Rsa, "rsa-1");  // same kid, another key
  FakeIdp idp;
  std::string published = testsupport::jwkSet({rsa.jwk(), ec.jwk(), ed.jwk()});
  idp.setRoute("/jwks", [&published](const IdpRequest&) { return IdpReply{200, published}; });
  auto options = optionsFor(idp);
  options.issuerURI = "https://idp.example";  // never asked: the key set address is given
  options.jwksURI = idp.url("/jwks");
  AuthService auth(options);
  ASSERT_TRUE(auth.verifiesIdTokens());
  CancelScope scope;

  const std::string good = claimsAt(0, 300);
  const std::string unsignedToken =
      testsupport::base64Url(R"({"alg":"none"})", false) + "." + testsupport::base64Url(good, false) + ".";
  // HS256 "signed" with the provider's public key as the secret: the old confusion attack.
  std::string hmacToken = rsa.sign(good, "RS256", "rsa-1");
  hmacToken = testsupport::base64Url(R"({"alg":"HS256","kid":"rsa-1"})", false) + hmacToken.substr(hmacToken.find('.'));
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // "" = accepted
  } cases[] = {
      {"RS256", rsa.sign(good), ""},
      {"PS256", rsa.sign(good, "PS256", "rsa-1"), ""},
      {"ES256", ec.sign(good), ""},
      {"EdDSA", ed.sign(good), ""},
      {"no kid, one key fits", ec.sign(good, "ES256", ""), ""},
      {"small clock skew", rsa.sign(claimsAt(60, 300)), ""},
      {"wrong issuer", rsa.sign(R"({"sub":"a","iss":"https://evil.example","aud":"client 1","iat":1,"exp":1})"),
       "issuer"},
      {"wrong audience", rsa.sign(R"({"sub":"a","iss":"https://idp.example","aud":"other","iat":1,"exp":99999999999})"),
       "audience"},
      {"authorized party not this client", rsa.sign(claimsAt(0, 300, R"(,"azp":"other")")), "authorized party"},
      {"expired", rsa.sign(claimsAt(-900, -600)), "expired"},
      {"issued in the future", rsa.sign(claimsAt(3600, 7200)), "future"},
      {"no expiry", rsa.sign(R"({"sub":"a","iss":"https://idp.example","aud":"client 1","iat":1})"), "expiry"},
      {"signed by another key", stranger.sign(good), "does not verify"},
      {"payload changed after signing",
       [&] {
         std::string t = rsa.sign(good);
         size_t a = t.find('.'), b = t.rfind('.');
         return t.substr(0, a + 1) + testsupport::base64Url(claimsAt(0, 300, R"(,"role":"admin")"), false) +
                t.substr(b);
       }(),
       "does not verify"},
      {"alg none", unsignedToken, "refused"},
      {"HMAC with the public key", hmacToken, "refused"},
      {"RSA key named for an EC algorithm", rsa.sign(good, "ES256", "rsa-1"), "no published key fits"},
      {"not a JWS", "a.b", "format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = auth.VerifyIDToken(scope, c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(claims) << claims.error().message();
      EXPECT_EQ(claims->user.ID, "alice");
      EXPECT_EQ(claims->user.Name, "Alice");
    } else {
      ASSERT_FALSE(claims);
      EXPECT_NE(claims.error().message().find(c.error), std::string::npos) << claims.error().message();
    }
  }
  // Several audiences: the authorized party must be this client.
  auto several = [&](const std::string& azp) {
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return rsa.sign(R"({"sub":"alice","iss":"https://idp.example","aud":["client 1","other"],"iat":)" +
                    std::to_string(now) + ",\"exp\":" + std::to_string(now + 60) + azp + "}");
  };
  EXPECT_TRUE(auth.VerifyIDToken(scope, several(R"(,"azp":"client 1")")));
  EXPECT_FALSE(auth.VerifyIDToken(scope, several("")));
  EXPECT_FALSE(auth.VerifyIDToken(scope, several(R"(,"azp":"other")")));
  EXPECT_EQ(idp.requests("/jwks").size(), 1u) << "the key set is fetched once and kept";
}

TEST(AuthService, RotatedKeysAreFetchedAgainOnceRateLimited) {
  using testsupport::TokenSigner;
  TokenSigner first(TokenSigner::Kind::P256, "old");
  TokenSigner second(TokenSigner::Kind::P256, "new");
  FakeIdp idp;
  std::mutex mu;
  std::string published = testsupport::jwkSet({first.jwk()});
  idp.setRoute("/jwks", [&](const IdpRequest&) {
    std::lock_guard lock(mu);
    return IdpReply{200, published};
  });
  auto options = optionsFor(idp);
  options.issuerURI = "https://idp.example";
  options.jwksURI = idp.url("/jwks");
  options.keyRefetchInterval = std::chrono::seconds(30);
  AuthService auth(options);
  CancelScope scope;
  const std::string claims = claimsAt(0, 300);
  ASSERT_TRUE(auth.VerifyIDToken(scope, first.sign(claims)));
  {
    std::lock_guard lock(mu);
    published = testsupport::jwkSet({second.jwk()});
  }
  // The provider rotated: an unknown kid fetches the set again, once.
  ASSERT_TRUE(auth.VerifyIDToken(scope, second.sign(claims)));
  EXPECT_EQ(idp.requests("/jwks").size(), 2u);
  // A kid the provider never published does not make every sign-in fetch.
  TokenSigner unknown(TokenSigner::Kind::P256, "unknown");
  EXPECT_FALSE(auth.VerifyIDToken(scope, unknown.sign(claims)));
  EXPECT_FALSE(auth.VerifyIDToken(scope, unknown.sign(claims)));
  EXPECT_EQ(idp.requests("/jwks").size(), 2u);
  // The withdrawn key is no longer trusted.
  EXPECT_FALSE(auth.VerifyIDToken(scope, first.sign(claims)));
}
