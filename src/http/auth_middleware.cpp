#include "http/auth_middleware.hpp"

#include <cstdlib>
#include <cstring>

#include "http/json_response.hpp"
#include "platform/platform.hpp"

namespace tessaly::http {
namespace {

bool settingOn(const char* name) {
  const char* value = std::getenv(name);
  return value && std::strcmp(value, "true") == 0;
}

UserInfo testIdentity() { return UserInfo{"test-user", "Test User", "admin"}; }

enum class CookieCheck { Missing, Invalid, Expired, Valid };

CookieCheck checkCookie(const Request& request, SessionStore& sessions, UserInfo& user) {
  auto cookie = request.cookie(kSessionCookie);
  if (!cookie) return CookieCheck::Missing;
  auto id = sessions.VerifyCookie(*cookie);
  if (!id) return CookieCheck::Invalid;
  auto found = sessions.Get(*id);
  if (!found) return CookieCheck::Expired;
  user = std::move(*found);
  return CookieCheck::Valid;
}

}  // namespace

Handler AuthMiddleware(Handler next, std::shared_ptr<SessionStore> sessions) {
  return [next = std::move(next), sessions = std::move(sessions)](Request& request, ResponseWriter& writer) {
    const std::string& path = request.path;
    bool api = path.starts_with("/api/");

    if (settingOn("AUTH_DISABLED")) {
      if (api || path == "/auth/me") request.user = testIdentity();
      next(request, writer);
      return;
    }

    if (settingOn("TRUST_GATEWAY_HEADERS")) {
      std::string_view id = request.headers.get(Platform::kUserIdHeader);
      if (!id.empty()) {
        request.user = UserInfo{std::string(id), std::string(id), std::string(request.headers.get(Platform::kUserRoleHeader))};
        next(request, writer);
        return;
      }
    }

    if (path.starts_with("/auth/") || path == "/health") {
      next(request, writer);
      return;
    }

    UserInfo user;
    CookieCheck check = checkCookie(request, *sessions, user);
    if (api) {
      switch (check) {
        case CookieCheck::Missing: response::Error(writer, 401, "Not authenticated"); return;
        case CookieCheck::Invalid: response::Error(writer, 401, "Invalid session"); return;
        case CookieCheck::Expired: response::Error(writer, 401, "Session expired"); return;
        case CookieCheck::Valid: break;
      }
    }
    if (check == CookieCheck::Valid) request.user = std::move(user);
    next(request, writer);
  };
}

const UserInfo* requireUser(const Request& request, ResponseWriter& writer) {
  if (request.user) return &*request.user;
  response::Error(writer, 401, "Not authenticated");
  return nullptr;
}

}  // namespace tessaly::http
