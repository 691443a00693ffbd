#include "http/auth_middleware.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tessaly;
using namespace tessaly::http;

namespace {

struct Outcome {
  int status;
  std::string body;
  std::string user;  // "<none>" when no user reached the handler
};

Outcome run(const char* authDisabled, const char* trustGateway, const std::string& path,
            const std::vector<std::pair<std::string, std::string>>& headers, SessionStore& store) {
  if (authDisabled) setenv("AUTH_DISABLED", authDisabled, 1);
  else unsetenv("AUTH_DISABLED");
  if (trustGateway) setenv("TRUST_GATEWAY_HEADERS", trustGateway, 1);
  else unsetenv("TRUST_GATEWAY_HEADERS");
  std::string seen = "<not called>";
  Handler next = [&](Request& r, ResponseWriter& w) {
    seen = r.user ? r.user->ID + "/" + r.user->Name + "/" + r.user->Role : "<none>";
    w.write("next");
  };
  auto shared = std::shared_ptr<SessionStore>(&store, [](SessionStore*) {});
  Request r;
  r.method = "GET";
  r.path = path;
  for (auto& [k, v] : headers) r.headers.add(k, v);
  RecordingWriter w;
  AuthMiddleware(next, shared)(r, w);
  return {w.status(), w.body(), seen};
}

}  // namespace

TEST(AuthMiddleware, DecisionTable) {
  auto now = std::chrono::system_clock::now();
  SessionStore store("k", std::chrono::hours(24), [&] { return now; });
  std::string live = store.SignCookie(*store.Create({"alice", "Alice", "dev"}));
  std::string stale = store.SignCookie(*store.Create({"old", "Old", ""}));
  now += std::chrono::hours(25);
  std::string fresh = store.SignCookie(*store.Create({"alice", "Alice", "dev"}));
  (void)live;
  SessionStore other("other", std::chrono::hours(24));
  std::string forged = other.SignCookie(std::string(64, 'f'));
  std::string gone = store.SignCookie(std::string(64, 'e'));
  auto cookie = [](const std::string& v) {
    return std::pair<std::string, std::string>{"Cookie", "tessaly_session=" + v};
  };

  struct Case {
    const char* name;
    const char* disabled;
    const char* gateway;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string user;
    std::string body = "next";
  } cases[] = {
      {"disabled api", "true", nullptr, "/api/settings", {}, 200, "test-user/Test User/admin"},
      {"disabled me", "true", nullptr, "/auth/me", {}, 200, "test-user/Test User/admin"},
      {"disabled login", "true", nullptr, "/auth/login", {}, 200, "<none>"},
      {"disabled static", "true", nullptr, "/browser", {cookie(fresh)}, 200, "<none>"},
      {"TRUE is off",
       "TRUE",
       nullptr,
       "/api/settings",
       {},
       401,
       "<not called>",
       "{\"error\":\"Not authenticated\",\"code\":\"NOT_AUTHENTICATED\"}\n"},
      {"1 is off",
       "1",
       nullptr,
       "/api/settings",
       {},
       401,
       "<not called>",
       "{\"error\":\"Not authenticated\",\"code\":\"NOT_AUTHENTICATED\"}\n"},
      {"gateway ignored when off",
       nullptr,
       nullptr,
       "/api/settings",
       {{"X-HC-User-ID", "bob"}},
       401,
       "<not called>",
       "{\"error\":\"Not authenticated\",\"code\":\"NOT_AUTHENTICATED\"}\n"},
      {"gateway trusted", nullptr, "true", "/api/settings", {{"x-hc-user-id", "bob"}}, 200, "bob/bob/"},
      {"gateway with role",
       nullptr,
       "true",
       "/auth/me",
       {{"X-HC-User-ID", "bob"}, {"X-HC-User-Role", "admin"}},
       200,
       "bob/bob/admin"},
      {"gateway static", nullptr, "true", "/", {{"X-HC-User-ID", "bob"}}, 200, "bob/bob/"},
      {"empty gateway id falls to cookie",
       nullptr,
       "true",
       "/api/x",
       {{"X-HC-User-ID", ""}, cookie(fresh)},
       200,
       "alice/Alice/dev"},
      {"health open", nullptr, nullptr, "/health", {}, 200, "<none>"},
      {"callback open", nullptr, nullptr, "/auth/callback", {}, 200, "<none>"},
      {"valid cookie", nullptr, nullptr, "/api/version", {cookie(fresh)}, 200, "alice/Alice/dev"},
      {"forged cookie",
       nullptr,
       nullptr,
       "/api/version",
       {cookie(forged)},
       401,
       "<not called>",
       "{\"error\":\"Invalid session\",\"code\":\"INVALID_SESSION\"}\n"},
      {"no dot",
       nullptr,
       nullptr,
       "/api/version",
       {cookie("abc")},
       401,
       "<not called>",
       "{\"error\":\"Invalid session\",\"code\":\"INVALID_SESSION\"}\n"},
      {"expired session",
       nullptr,
       nullptr,
       "/api/version",
       {cookie(stale)},
       401,
       "<not called>",
       "{\"error\":\"Session expired\",\"code\":\"SESSION_EXPIRED\"}\n"},
      {"unknown session",
       nullptr,
       nullptr,
       "/api/version",
       {cookie(gone)},
       401,
       "<not called>",
       "{\"error\":\"Session expired\",\"code\":\"SESSION_EXPIRED\"}\n"},
      {"first cookie counts",
       nullptr,
       nullptr,
       "/api/x",
       {{"Cookie", "tessaly_session=" + forged + "; tessaly_session=" + fresh}},
       401,
       "<not called>",
       "{\"error\":\"Invalid session\",\"code\":\"INVALID_SESSION\"}\n"},
      {"static with bad cookie", nullptr, nullptr, "/", {cookie(forged)}, 200, "<none>"},
      {"static with good cookie", nullptr, nullptr, "/browser", {cookie(fresh)}, 200, "alice/Alice/dev"},
      {"/api is not an api path", nullptr, nullptr, "/api", {}, 200, "<none>"},
      {"/apix is not an api path", nullptr, nullptr, "/apix/y", {}, 200, "<none>"},
      {"/auth is not an auth path", nullptr, nullptr, "/auth", {cookie(fresh)}, 200, "alice/Alice/dev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(c.disabled, c.gateway, c.path, c.headers, store);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.user, c.user);
    EXPECT_EQ(out.body, c.body);
  }
  EXPECT_FALSE(store.Get(*store.VerifyCookie(stale))) << "the expired session is gone";
  unsetenv("AUTH_DISABLED");
  unsetenv("TRUST_GATEWAY_HEADERS");
}
