// Sign-in through the real binary against a provider that plays the whole
// code flow (PKCE, nonce, userinfo, discovery, end-session), as off-the-shelf
// providers do with their default settings.
#include <gtest/gtest.h>

#include <regex>

#include "fake_idp.hpp"
#include "harness.hpp"
#include "util/base64.hpp"

using namespace apitest;
using testsupport::FakeIdp;
using testsupport::IdpReply;
using testsupport::IdpRequest;
using testsupport::parseForm;
using testsupport::ProviderBehaviour;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The cookie attributes expected for a public https address, and below them those for plain http.
// Tests also compare these pointers, so cases must use the constants themselves.
const char* kSecure = "; Path=/; HttpOnly; Secure; SameSite=None";
const char* kLax = "; Path=/; HttpOnly; SameSite=Lax";

// Endpoints named one by one, or only the issuer when `discovery`.
ServerOptions providerOptions(const FakeIdp& idp, bool discovery,
                              const std::map<std::string, std::string>& extra = {}) {
  ServerOptions options;
  options.authDisabled = false;
  options.env = {{"OIDC_CLIENT_ID", "tessaly"},
                 {"OIDC_CLIENT_SECRET", "client-secret-value"},
                 {"OIDC_REDIRECT_URL", "http://tessaly.home:3001/auth/callback"},
                 {"SESSION_SECRET", "session-secret-value"}};
  // With discovery the server gets only the issuer's address and has to find the endpoints itself.
  if (discovery) {
    options.env["OIDC_ISSUER_URI"] = idp.url("");
  } else {
    options.env["OIDC_AUTH_URI"] = idp.url("/authorize");
    options.env["OIDC_TOKEN_URI"] = idp.url("/token");
    options.env["OIDC_USERINFO_URI"] = idp.url("/userinfo");
  }
  // Last, so that a test can replace a default or add an explicit endpoint to a discovery setup.
  for (auto& [k, v] : extra) options.env[k] = v;
  return options;
}

std::string pathAndQuery(const std::string& url) {
  std::smatch m;
  if (!std::regex_match(url, m, std::regex("https?://[^/]+(/.*)"))) return url;
  return m[1].str();
}

// Without a '?' find returns npos, and npos + 1 wraps to 0, so the whole string is parsed as the
// query.
std::map<std::string, std::string> queryOf(const std::string& url) { return parseForm(url.substr(url.find('?') + 1)); }

// Keeps each stage of one sign-in, so that a test can compare what was sent to the provider with
// what came back.
struct SignIn {
  std::string authorize;  // the address /auth/login sent the browser to
  std::string callback;   // where the provider sent it back
  Response answer;        // the callback's answer
};

// The browser's part: /auth/login, the provider's /authorize, back to the callback.
SignIn signIn(Server& server, FakeIdp& idp, const Headers& headers = {}) {
  // The checks here do not stop the test, so callers assert on `answer` before they use its
  // cookie.
  SignIn out;
  auto login = server.get("/auth/login", headers);
  EXPECT_EQ(login.status, 302) << login.body;
  out.authorize = login.header("Location");
  auto authorized = httpRequest(idp.port(), "GET", pathAndQuery(out.authorize));
  EXPECT_EQ(authorized.status, 302) << authorized.body;
  out.callback = pathAndQuery(authorized.header("Location"));
  // The same headers go with the login and the callback, as a proxy in front would add them to
  // both.
  out.answer = server.get(out.callback, headers);
  return out;
}

std::string me(Server& server, const Response& callback) {
  return server.get("/auth/me", {{"Cookie", cookieOf(callback)}}).body;
}

}  // namespace

// Shows where the displayed name comes from: the ID token if it has one, otherwise userinfo, whose
// email serves when it gives no name. Userinfo must also speak for the same subject as the ID
// token.
TEST(AuthProvider, NameFromUserinfoWhenTheIdTokenHasNone) {
  struct Case {
    const char* name;
    ProviderBehaviour provider;
    int status;
    // Written without the final newline, which the comparisons below add.
    std::string me;  // /auth/me after sign-in, or the JSON error
  } cases[] = {
      {"profile only at userinfo", {}, 302, R"({"id":"alice","name":"Alice Example","role":""})"},
      {"email only",
       {.userinfoClaims = R"("email":"al@example.org","groups":["staff"])"},
       302,
       R"({"id":"alice","name":"al@example.org","role":"staff"})"},
      {"name in the token: userinfo not asked",
       {.idTokenClaims = R"("preferred_username":"ali","role":"owner")", .userinfoClaims = R"("name":"Not Asked")"},
       302,
       R"({"id":"alice","name":"ali","role":"owner"})"},
      {"no ID token at all", {.idToken = false}, 302, R"({"id":"alice","name":"Alice Example","role":""})"},
      {"userinfo speaks for someone else",
       {.userinfoSub = "mallory"},
       500,
       R"({"error":"Authentication failed: userinfo sub \"mallory\" does not match id_token sub \"alice\"","code":"AUTH_FAILED"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider for each case, so the count of userinfo requests at the end starts from zero.
    FakeIdp idp;
    idp.actAsProvider(c.provider);
    Server server(providerOptions(idp, false));
    auto result = signIn(server, idp);
    ASSERT_EQ(result.answer.status, c.status) << result.answer.body;
    if (c.status == 302) {
      EXPECT_EQ(me(server, result.answer), c.me + "\n");
    } else {
      EXPECT_EQ(result.answer.body, c.me + "\n");
      // A refused sign-in must not leave a session cookie behind.
      EXPECT_EQ(result.answer.header("Set-Cookie"), "");
    }
    // Userinfo is asked exactly once when the token carries no name, including when there is no ID
    // token or the subjects differ, and not at all when the token has one.
    bool nameInToken = c.provider.idTokenClaims.find("preferred_username") != std::string::npos;
    EXPECT_EQ(idp.requests("/userinfo").size(), nameInToken ? 0u : 1u);
  }
}

TEST(AuthProvider, PkceAndNonceBindTheCodeToItsSignIn) {
  // A provider that requires PKCE and echoes the nonce signs the user in.
  FakeIdp idp;
  // With requirePkce the provider is set to insist on a code challenge, so the sign-in succeeding
  // means that the server sent a usable one.
  idp.actAsProvider({.requirePkce = true});
  Server server(providerOptions(idp, false));
  auto ok = signIn(server, idp);
  ASSERT_EQ(ok.answer.status, 302) << ok.answer.body << idp.refusals().size();
  EXPECT_EQ(me(server, ok.answer), "{\"id\":\"alice\",\"name\":\"Alice Example\",\"role\":\"\"}\n");
  auto params = queryOf(ok.authorize);
  EXPECT_EQ(params["code_challenge_method"], "S256");
  // A SHA-256 hash has 32 bytes, or 256 bits; at 6 bits a character, unpadded base64url needs 43
  // characters. The nonce has the same form.
  EXPECT_TRUE(std::regex_match(params["code_challenge"], std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_TRUE(std::regex_match(params["nonce"], std::regex("[A-Za-z0-9_-]{43}")));
  auto exchange = parseForm(idp.requests("/token").at(0).body);
  // Ties both ends together: hashing the verifier sent to the token endpoint must give the
  // challenge sent earlier through the browser.
  EXPECT_EQ(testsupport::s256(exchange["code_verifier"]), params["code_challenge"]);
  EXPECT_EQ(server.log().find(exchange["code_verifier"]), std::string::npos) << "the verifier is never logged";
  EXPECT_EQ(ok.authorize.find(exchange["code_verifier"]), std::string::npos) << "only its hash travels via the browser";

  // A code issued for one sign-in, presented with the state of another (an
  // injected code): the verifier of that other sign-in does not match.
  auto victim = server.get("/auth/login").header("Location");
  auto attacker = server.get("/auth/login").header("Location");
  // Only the second login's authorize page is opened, so the code it returns belongs to that
  // login's challenge.
  auto stolen = httpRequest(idp.port(), "GET", pathAndQuery(attacker)).header("Location");
  std::string code = queryOf(stolen)["code"];
  std::string victimState = queryOf(victim)["state"];
  // The state is genuine and unused, so the callback passes the state check and gets as far as the
  // token exchange.
  auto injected = server.get("/auth/callback?code=" + code + "&state=" + victimState);
  EXPECT_EQ(injected.status, 500);
  EXPECT_EQ(injected.header("Set-Cookie"), "");
  // Taken from the provider's own list of refusals, which shows that the verifier stopped the
  // exchange and not an earlier check in the server.
  EXPECT_EQ(idp.refusals().back(), "code_verifier does not match");

  // The nonce: echoed or left out is fine, another one is refused.
  for (auto [nonce, status] :
       {std::pair{ProviderBehaviour::Nonce::Omit, 302}, {ProviderBehaviour::Nonce::Wrong, 500}}) {
    FakeIdp other;
    // The name is in the token, so no userinfo answer is needed and the nonce alone decides the
    // outcome.
    other.actAsProvider({.idTokenClaims = R"("name":"Nia")", .nonce = nonce});
    Server s(providerOptions(other, false));
    auto result = signIn(s, other);
    EXPECT_EQ(result.answer.status, status) << result.answer.body;
    if (status == 500) {
      EXPECT_EQ(
          result.answer.body,
          "{\"error\":\"Authentication failed: id_token nonce does not match this sign-in\",\"code\":\"AUTH_FAILED\"}\n");
      // The log names the step that failed, verifying the token, while the answer carries the same
      // reason under AUTH_FAILED.
      EXPECT_NE(s.log().find("Failed to verify id_token: id_token nonce does not match this sign-in"),
                std::string::npos);
    }
  }
}

// Checks discovery in three situations: it supplies all endpoints, an explicit setting overrides
// one of them, and the provider is unavailable when the server starts.
TEST(AuthProvider, DiscoveryAtStartWithExplicitSettingsWinning) {
  FakeIdp idp;
  // The provider announces client_secret_basic as its only method, so the server must send the
  // secret in a header and not in the form body, as it does for the provider in the auth flow
  // test.
  idp.actAsProvider({.discovery = true, .tokenAuthMethods = {"client_secret_basic"}, .endSession = true});
  {
    Server server(providerOptions(idp, true));
    auto result = signIn(server, idp);
    ASSERT_EQ(result.answer.status, 302) << result.answer.body << " " << server.log();
    EXPECT_EQ(me(server, result.answer), "{\"id\":\"alice\",\"name\":\"Alice Example\",\"role\":\"\"}\n");
    auto token = idp.requests("/token").at(0);
    EXPECT_EQ(token.body.find("client_secret"), std::string::npos) << "basic-only provider";
    EXPECT_EQ(token.headers["authorization"].rfind("Basic ", 0), 0u);
    std::string log = server.log();
    // One log line lists every discovered address and the token method, so a maintainer can see
    // what the server settled on. Changing its wording or order breaks this check.
    EXPECT_NE(log.find("OIDC discovery from " + idp.url("") + ": authorization=" + idp.url("/authorize") + " token=" +
                       idp.url("/token") + " userinfo=" + idp.url("/userinfo") + " end_session=" + idp.url("/logout") +
                       " jwks=" + idp.url("/jwks") + " token_auth_methods=client_secret_basic"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("client-secret-value"), std::string::npos);
  }
  {
    // Only the authorize address is set explicitly and only the redirect is examined; the page at
    // that address is never requested.
    Server server(providerOptions(idp, true, {{"OIDC_AUTH_URI", "https://sso.example/authorize"}}));
    EXPECT_EQ(server.get("/auth/login").header("Location").rfind("https://sso.example/authorize?client_id=", 0), 0u);
  }

  // The provider is down at start: the server still starts, and sign-in says so.
  FakeIdp down;
  down.setRoute("/.well-known/openid-configuration", [](const IdpRequest&) { return IdpReply{503, "starting"}; });
  Server server(providerOptions(down, true));
  // Read before any login is attempted, so the line must come from the attempt made at start.
  EXPECT_NE(server.log().find("OIDC discovery failed, will retry at the next sign-in: discovery endpoint returned 503"),
            std::string::npos);
  // The provider still answers 503, so the retry at sign-in fails too and the caller gets 503 with
  // a code of its own.
  auto login = server.get("/auth/login");
  EXPECT_EQ(login.status, 503);
  EXPECT_EQ(login.body, "{\"error\":\"Identity provider unavailable\",\"code\":\"PROVIDER_UNAVAILABLE\"}\n");
  // An unavailable provider does not affect the health answer.
  EXPECT_EQ(server.get("/health").status, 200);
}

// The cookie attributes follow the scheme the browser sees: that of the redirect address, or the
// forwarded one if proxy headers are trusted. The last case sends the same header without that
// trust and stays with the http attributes.
TEST(AuthProvider, CookiesFollowThePublicScheme) {
  FakeIdp idp;
  idp.actAsProvider({});
  struct Case {
    const char* name;
    std::string redirect;
    std::map<std::string, std::string> env;
    Headers headers;
    const char* attributes;
  } cases[] = {
      {"plain http", "http://tessaly.home:3001/auth/callback", {}, {}, kLax},
      {"https", "https://tessaly.example/auth/callback", {}, {}, kSecure},
      {"https forwarded by a trusted proxy",
       "http://tessaly.home/auth/callback",
       {{"TRUST_PROXY_HEADERS", "true"}},
       {{"X-Forwarded-Proto", "https"}},
       kSecure},
      {"RFC 7239 Forwarded from a trusted proxy",
       "http://tessaly.home/auth/callback",
       {{"TRUST_PROXY_HEADERS", "true"}},
       {{"Forwarded", "for=10.0.0.2;proto=https;host=tessaly.example"}},
       kSecure},
      {"forwarded scheme of an untrusted proxy",
       "http://tessaly.home/auth/callback",
       {},
       {{"X-Forwarded-Proto", "https"}},
       kLax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env["OIDC_REDIRECT_URL"] = c.redirect;
    // The provider is shared by the cases, but the settings are given at start, so each case needs
    // its own server.
    Server server(providerOptions(idp, false, env));
    auto result = signIn(server, idp, c.headers);
    ASSERT_EQ(result.answer.status, 302) << result.answer.body;
    std::string setCookie = result.answer.header("Set-Cookie");
    // The replacement puts a backslash before each regex special character, so the attributes
    // match literally even if one is added that contains such a character.
    EXPECT_TRUE(std::regex_match(
        setCookie, std::regex("tessaly_session=[0-9a-f]{64}\\.[0-9a-f]{64}" +
                              std::regex_replace(c.attributes, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&"))))
        << setCookie;
    // Sign-out repeats the case's forwarding headers, so that the clearing cookie is judged under
    // the same scheme as the one that set it.
    Headers withCookie = c.headers;
    withCookie.emplace_back("Cookie", cookieOf(result.answer));
    // The == compares pointers, not text. It works because each case stores kSecure or kLax
    // itself; an equal string written out in the table might not match.
    EXPECT_EQ(server.get("/auth/logout", withCookie).header("Set-Cookie"),
              std::string("tessaly_session=; Path=/; Max-Age=0") +
                  (c.attributes == kSecure ? "; HttpOnly; Secure; SameSite=None" : "; HttpOnly; SameSite=Lax"));
    // The warning depends on the configured address alone, so the cases with a forwarded https
    // scheme still expect it.
    bool warned = server.log().find("Warning: OIDC_REDIRECT_URL is plain http") != std::string::npos;
    EXPECT_EQ(warned, c.redirect.starts_with("http://"));
  }
}

// A caller that accepts text/html gets an error page in its language, with the provider's details
// left to the log.
TEST(AuthProvider, BrowsersGetAPageWithoutInternalDetails) {
  FakeIdp idp;
  idp.actAsProvider({});
  Server server(providerOptions(idp, false));
  const Headers english = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"},
                           {"Accept-Language", "en-GB,en;q=0.9"}};
  const Headers chinese = {{"Accept", "text/html"}, {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}};

  std::string expiredState = queryOf(server.get("/auth/login").header("Location"))["state"];
  server.get("/auth/callback?code=x&state=" + expiredState);  // uses it up
  // Set after the first state has been used and before the second is tried, so that the failing
  // case below meets this answer with its internal description.
  idp.setToken([](const IdpRequest&) {
    return IdpReply{400, R"({"error":"invalid_grant","error_description":"internal detail"})"};
  });
  // This state is unused and must stay in one case only: a second callback with it would show the
  // expired page instead of the failed one.
  std::string failingState = queryOf(server.get("/auth/login").header("Location"))["state"];
  struct Case {
    std::string target;
    Headers headers;
    int status;
    std::string title;
  } cases[] = {
      {"/auth/callback?error=access_denied&error_description=user+said+no", english, 400, "Sign-in was cancelled"},
      {"/auth/callback?code=c", english, 400, "This sign-in link is incomplete"},
      {"/auth/callback?code=c&state=" + expiredState, english, 400, "This sign-in has expired"},
      {"/auth/callback?code=c&state=" + failingState, english, 500, "Sign-in could not be completed"},
      {"/auth/callback?error=access_denied", chinese, 400, "登录已取消"},
      {"/auth/callback?code=c&state=used", chinese, 400, "此次登录已失效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto page = server.get(c.target, c.headers);
    // The page keeps the status that the failure has as JSON: 400 for a refused callback, 500 for
    // a failed exchange.
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    // Only the chinese set asks for zh-CN first; the english set prefers en-GB and is served
    // en-US.
    std::string lang = c.headers == chinese ? "zh-CN" : "en-US";
    EXPECT_NE(page.body.find("<html lang=\"" + lang + "\">"), std::string::npos);
    EXPECT_NE(page.body.find("<title>" + c.title + " - Tessaly</title>"), std::string::npos) << page.body;
    // The button texts are expected in English and Chinese on every page, whichever language was
    // chosen; only the lang attribute and the title differ between cases.
    EXPECT_NE(page.body.find("href=\"/auth/login\" data-name=\"auth-error-retry\">Try again<"), std::string::npos);
    EXPECT_NE(page.body.find("href=\"/\" data-name=\"auth-error-home\">Home<"), std::string::npos);
    EXPECT_NE(page.body.find(">重试<"), std::string::npos);
    // "user said no" is the decoded form of the query's "user+said+no", the form in which it would
    // appear if the page repeated it.
    for (const std::string& internal : {idp.url(""), std::string("token endpoint"), std::string("internal detail"),
                                        std::string("user said no"), std::string("invalid_grant")}) {
      EXPECT_EQ(page.body.find(internal), std::string::npos) << internal;
    }
  }
  // The details went to the log; other callers keep the JSON.
  EXPECT_NE(server.log().find("Failed to exchange authorization code: token endpoint returned 400"), std::string::npos);
  EXPECT_EQ(server.get("/auth/callback?code=c", {{"Accept", "application/json"}}).body,
            "{\"error\":\"Missing code or state parameter\",\"code\":\"SIGN_IN_INCOMPLETE\"}\n");
}

// Sign-out clears the local session and then sends the browser to the provider's logout address,
// if discovery found one and there is a session to end.
TEST(AuthProvider, SignOutEndsTheProviderSession) {
  FakeIdp idp;
  idp.actAsProvider({.discovery = true, .endSession = true});
  Server server(providerOptions(idp, true));
  auto result = signIn(server, idp);
  ASSERT_EQ(result.answer.status, 302) << result.answer.body;
  std::string cookie = cookieOf(result.answer);
  auto logout = server.get("/auth/logout", {{"Cookie", cookie}});
  EXPECT_EQ(logout.status, 302);
  // The redirect address is plain http, so the clearing cookie has the Lax attributes.
  EXPECT_EQ(logout.header("Set-Cookie"), "tessaly_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  std::string location = logout.header("Location");
  ASSERT_EQ(location.rfind(idp.url("/logout") + "?", 0), 0u) << location;
  auto params = queryOf(location);
  EXPECT_EQ(params["client_id"], "tessaly");
  // The scheme, host and port of the configured redirect address with "/" as the path, not the
  // local port that the test connects to.
  EXPECT_EQ(params["post_logout_redirect_uri"], "http://tessaly.home:3001/");
  // The hint is the ID token of this sign-in: its payload carries the sign-in's nonce.
  std::string hint = params["id_token_hint"];
  // A JWT is header.payload.signature, so the payload lies between the first and the last dot. In
  // "aa.bbbb.cc" the dots are at 2 and 7, which gives 4 characters from position 3.
  auto payload = tessaly::decodeBase64Url(hint.substr(hint.find('.') + 1, hint.rfind('.') - hint.find('.') - 1), false);
  ASSERT_TRUE(payload) << hint;
  EXPECT_NE(payload->find("\"nonce\":\"" + queryOf(result.authorize)["nonce"] + "\""), std::string::npos) << *payload;
  EXPECT_EQ(server.log().find(hint), std::string::npos) << "the ID token is never logged";
  // The local session is gone at once, although the test never visits the provider's logout
  // address.
  EXPECT_EQ(server.get("/auth/me", {{"Cookie", cookie}}).status, 401);

  // Signed out already, or a provider without end-session: back home as before.
  EXPECT_EQ(server.get("/auth/logout", {{"Cookie", cookie}}).header("Location"), "/");
  EXPECT_EQ(server.get("/auth/logout").header("Location"), "/");
  FakeIdp plain;
  // Discovery works here but offers no end-session address, so even a live session is signed out
  // with a plain redirect home.
  plain.actAsProvider({.discovery = true});
  Server other(providerOptions(plain, true));
  auto again = signIn(other, plain);
  ASSERT_EQ(again.answer.status, 302);
  EXPECT_EQ(other.get("/auth/logout", {{"Cookie", cookieOf(again.answer)}}).header("Location"), "/");
}
