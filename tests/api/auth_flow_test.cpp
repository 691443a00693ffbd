// Sign-in through the real binary against a fake identity provider.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "fake_idp.hpp"
#include "harness.hpp"

using namespace apitest;
using testsupport::FakeIdp;
using testsupport::IdpReply;
using testsupport::IdpRequest;
using testsupport::makeIdToken;

namespace {

// Turns authentication on and names the provider's three endpoints one by one, so no discovery is
// involved. The redirect address is plain http unless `extra` replaces it.
ServerOptions signInOptions(const FakeIdp& idp, const std::map<std::string, std::string>& extra = {}) {
  ServerOptions options;
  options.authDisabled = false;
  options.env = {{"OIDC_CLIENT_ID", "tessaly"},
                 {"OIDC_CLIENT_SECRET", "client-secret-value"},
                 {"OIDC_AUTH_URI", idp.url("/authorize")},
                 {"OIDC_TOKEN_URI", idp.url("/token")},
                 {"OIDC_USERINFO_URI", idp.url("/userinfo")},
                 {"OIDC_REDIRECT_URL", "http://127.0.0.1/auth/callback"},
                 {"SESSION_SECRET", "session-secret-value"}};
  // Applied last, so a test's own value replaces the default under the same name.
  for (auto& [k, v] : extra) options.env[k] = v;
  return options;
}

// GET /auth/login and return the state carried by the redirect.
std::string startLogin(Server& server, const FakeIdp& idp) {
  auto login = server.get("/auth/login");
  EXPECT_EQ(login.status, 302);
  std::string location = login.header("Location");
  // rfind with position 0 matches only at the very start, so this is a prefix test. It also fixes
  // the order of the first two query parameters.
  EXPECT_EQ(location.rfind(idp.url("/authorize") + "?client_id=tessaly&code_challenge=", 0), 0u) << location;
  std::smatch m;
  // The $ requires the state to be the last parameter: 64 lower-case hex digits, as 32 bytes would
  // give.
  EXPECT_TRUE(std::regex_search(location, m, std::regex("&state=([0-9a-f]{64})$"))) << location;
  // The checks above do not stop the test, so a redirect without a state yields an empty string
  // here instead of reading a missing match.
  return m.size() > 1 ? m[1].str() : "";
}

}  // namespace

// Follows one user from refusal through sign-in and use to sign-out, then looks at what the
// provider received and what the log holds.
TEST(AuthFlow, SignInUseAndSignOut) {
  FakeIdp idp;
  // The ID token already names the user and her group, so no userinfo answer is set up in this
  // test.
  idp.setToken([](const IdpRequest&) {
    return IdpReply{200, "{\"access_token\":\"at\",\"id_token\":\"" +
                             makeIdToken(R"({"sub":"alice","name":"Alice","groups":["staff"]})") + "\"}"};
  });
  // The https redirect address replaces the http default, which is why the cookies below are
  // expected with Secure and SameSite=None although the test itself talks to a local port.
  Server server(signInOptions(idp, {{"OIDC_REDIRECT_URL", "https://tessaly.example/auth/callback"}}));

  EXPECT_EQ(server.get("/api/version").status, 401);
  EXPECT_EQ(server.get("/api/version").body, "{\"error\":\"Not authenticated\",\"code\":\"NOT_AUTHENTICATED\"}\n");
  EXPECT_EQ(server.get("/auth/me").status, 401);

  std::string state = startLogin(server, idp);
  auto callback = server.get("/auth/callback?code=the-code&state=" + state);
  ASSERT_EQ(callback.status, 302) << callback.body;
  EXPECT_EQ(callback.header("Location"), "/");
  std::string setCookie = callback.header("Set-Cookie");
  // The cookie value is two groups of 64 hex digits joined by a dot, and the attributes must match
  // to the last character.
  EXPECT_TRUE(std::regex_match(
      setCookie, std::regex("tessaly_session=[0-9a-f]{64}\\.[0-9a-f]{64}; Path=/; HttpOnly; Secure; SameSite=None")))
      << setCookie;
  std::string cookie = cookieOf(callback);

  auto me = server.get("/auth/me", {{"Cookie", cookie}});
  EXPECT_EQ(me.status, 200);
  // The role comes from the token's groups claim, here the single entry "staff".
  EXPECT_EQ(me.body, "{\"id\":\"alice\",\"name\":\"Alice\",\"role\":\"staff\"}\n");
  EXPECT_EQ(server.get("/api/version", {{"Cookie", cookie}}).status, 200);

  // A state is single-use.
  EXPECT_EQ(server.get("/auth/callback?code=c&state=" + state).body,
            "{\"error\":\"Invalid state parameter\",\"code\":\"SIGN_IN_EXPIRED\"}\n");

  auto logout = server.get("/auth/logout", {{"Cookie", cookie}});
  EXPECT_EQ(logout.status, 302);
  EXPECT_EQ(logout.header("Location"), "/");
  EXPECT_EQ(logout.header("Set-Cookie"), "tessaly_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=None");
  // The old cookie is sent again unchanged. The refusal shows that sign-out ended the session on
  // the server and did not just clear the browser's copy; the answer clears the cookie once more.
  auto after = server.get("/auth/me", {{"Cookie", cookie}});
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, "{\"error\":\"Session expired\",\"code\":\"SESSION_EXPIRED\"}\n");
  EXPECT_EQ(after.header("Set-Cookie"), "tessaly_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=None");
  EXPECT_EQ(server.get("/api/version", {{"Cookie", cookie}}).body,
            "{\"error\":\"Session expired\",\"code\":\"SESSION_EXPIRED\"}\n");
  // Signing out without a session is no error: it redirects as well.
  EXPECT_EQ(server.get("/auth/logout").status, 302);

  // The token request carried the secret in its body, and nothing secret reached the log.
  auto token = idp.requests().at(0);
  EXPECT_NE(token.body.find("client_secret=client-secret-value"), std::string::npos);
  std::string log = server.log();
  // "tessaly_session=" is 16 characters long, so substr(16, 64) picks the first hex group of the
  // cookie value.
  for (const std::string& secret : {std::string("client-secret-value"), std::string("session-secret-value"),
                                    std::string("the-code"), cookie.substr(16, 64)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// Goes through the ways a callback can fail, from the provider's refusal to a failing userinfo
// request, and checks both the answer and the log line.
TEST(AuthFlow, CallbackRefusalsAndProviderFailures) {
  FakeIdp idp;
  // States expire after 400 ms here, so the 500 ms sleep below outlasts one. The other sign-ins
  // call back at once, within that time.
  Server server(signInOptions(idp, {{"TESSALY_TEST_STATE_TTL_MS", "400"}}));

  // The error parameter decides even though a code and a state are present: the answer is
  // AUTH_DENIED, not a complaint about the unknown state.
  auto denied = server.get("/auth/callback?error=access_denied&error_description=no+way&code=c&state=s");
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(denied.body, "{\"error\":\"Authentication denied by provider\",\"code\":\"AUTH_DENIED\"}\n");
  EXPECT_EQ(server.get("/auth/callback?code=c").body,
            "{\"error\":\"Missing code or state parameter\",\"code\":\"SIGN_IN_INCOMPLETE\"}\n");
  EXPECT_EQ(server.get("/auth/callback?code=c&state=never-issued").body,
            "{\"error\":\"Invalid state parameter\",\"code\":\"SIGN_IN_EXPIRED\"}\n");

  std::string expired = startLogin(server, idp);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.get("/auth/callback?code=c&state=" + expired).body,
            "{\"error\":\"Invalid state parameter\",\"code\":\"SIGN_IN_EXPIRED\"}\n");

  idp.setToken([](const IdpRequest&) { return IdpReply{400, R"({"error":"invalid_grant"})"}; });
  // Each callback needs a state from a new login, since a used one would be refused before the
  // token endpoint is asked.
  auto failed = server.get("/auth/callback?code=c&state=" + startLogin(server, idp));
  EXPECT_EQ(failed.status, 500);
  // The provider's JSON body is quoted inside the message, so its quotes arrive escaped.
  EXPECT_EQ(
      failed.body,
      "{\"error\":\"Authentication failed: token endpoint returned 400: {\\\"error\\\":\\\"invalid_grant\\\"}\",\"code\":\"AUTH_FAILED\"}\n");

  // No id_token, or a broken one: the userinfo endpoint decides.
  idp.setUserinfo([](const IdpRequest& r) {
    // Only the access token from this exchange is accepted, which proves that the server passes it
    // on as the bearer token.
    return r.headers.at("authorization") == "Bearer at-2"
               ? IdpReply{200, R"({"sub":"bob","preferred_username":"bobby"})"}
               : IdpReply{401, "bad token"};
  });
  for (std::string idToken : {std::string(""), std::string("not-a-token")}) {
    // The handler holds idToken by reference. It is replaced on the next turn, and again after the
    // loop before another sign-in, so it is not called once the string is gone.
    idp.setToken([&](const IdpRequest&) {
      return IdpReply{200, "{\"access_token\":\"at-2\",\"id_token\":\"" + idToken + "\"}"};
    });
    auto ok = server.get("/auth/callback?code=c&state=" + startLogin(server, idp));
    ASSERT_EQ(ok.status, 302) << ok.body;
    EXPECT_EQ(server.get("/auth/me", {{"Cookie", cookieOf(ok)}}).body,
              "{\"id\":\"bob\",\"name\":\"bobby\",\"role\":\"\"}\n");
  }
  // No ID token and an access token that userinfo rejects leave no source for the user, so the
  // sign-in fails.
  idp.setToken([](const IdpRequest&) { return IdpReply{200, R"({"access_token":"wrong"})"}; });
  auto noUser = server.get("/auth/callback?code=c&state=" + startLogin(server, idp));
  EXPECT_EQ(noUser.status, 500);
  EXPECT_EQ(
      noUser.body,
      "{\"error\":\"Authentication failed: userinfo endpoint returned 401: bad token\",\"code\":\"AUTH_FAILED\"}\n");

  std::string log = server.log();
  // "no+way" from the query appears decoded as "no way". The description goes to the log, while
  // the answer above left it out.
  EXPECT_NE(log.find("OIDC provider returned error: access_denied: no way"), std::string::npos);
  EXPECT_NE(log.find("Failed to exchange authorization code: token endpoint returned 400"), std::string::npos);
  EXPECT_NE(log.find("Failed to parse id_token, falling back to UserInfo endpoint: invalid id_token format"),
            std::string::npos);
  EXPECT_NE(log.find("Failed to get user info: userinfo endpoint returned 401"), std::string::npos);
}

// Covers the two ways to be known without signing in: a header set by a gateway, and the identity
// used when the server runs with default options.
TEST(AuthFlow, GatewayHeadersAndTestIdentity) {
  FakeIdp idp;
  {
    Server server(signInOptions(idp, {{"TRUST_GATEWAY_HEADERS", "true"}}));
    // The header gives only an ID, which serves as the name too; the role stays empty.
    EXPECT_EQ(server.get("/auth/me", {{"X-HC-User-ID", "carol"}}).body,
              "{\"id\":\"carol\",\"name\":\"carol\",\"role\":\"\"}\n");
    EXPECT_EQ(server.get("/api/version", {{"X-HC-User-ID", "carol"}}).status, 200);
    // An empty header value counts as no identity.
    EXPECT_EQ(server.get("/api/version", {{"X-HC-User-ID", ""}}).status, 401);
  }
  // Started without sign-in settings, this server reports a fixed admin identity to a caller with
  // no cookie.
  Server open;
  EXPECT_EQ(open.get("/auth/me").body, "{\"id\":\"test-user\",\"name\":\"Test User\",\"role\":\"admin\"}\n");
  EXPECT_EQ(open.get("/auth/login").status, 302);
}
