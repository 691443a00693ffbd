#include "http/auth_middleware.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "http/json_response.hpp"
#include "platform/platform.hpp"
#include "platform/switches.hpp"
#include "util/log.hpp"

namespace tessaly::http {
namespace {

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

// The path as the router will match it: each segment percent-decoded, so
// "/%61pi/version" is judged as "/api/version". A segment whose escape
// decodes to "/" stays one segment, exactly as the router treats it.
std::vector<std::string> routeSegments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(decodePathSegment(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A gateway's user ID names a folder: one that could name another place
// ("a/../b", ".", control characters, an overlong name) is refused whatever
// the gateway sends.
bool usableGatewayID(std::string_view id) {
  // A leading dot could name the server's state folder beside the users' ones.
  if (id.starts_with('.') || id.size() > 255) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
  });
}

}  // namespace

Handler AuthMiddleware(Handler next, std::shared_ptr<SessionStore> sessions) {
  return [next = std::move(next), sessions = std::move(sessions)](Request& request, ResponseWriter& writer) {
    auto segments = routeSegments(request.path);
    bool api = segments.size() >= 2 && segments[0] == "api";
    bool open = segments.size() >= 2 && segments[0] == "auth";
    bool me = segments.size() == 2 && segments[0] == "auth" && segments[1] == "me";
    // Health checks come with whatever headers a gateway adds: never refused.
    if (segments.size() == 1 && segments[0] == "health") {
      next(request, writer);
      return;
    }

    if (switchOn(Switch::AuthDisabled)) {
      if (api || me) request.user = testIdentity();
      next(request, writer);
      return;
    }

    if (switchOn(Switch::TrustGatewayHeaders)) {
      std::string_view id = request.headers.get(Platform::kUserIdHeader);
      if (!id.empty()) {
        if (!usableGatewayID(id)) {
          logf("Refused gateway user ID of %d bytes: not a usable folder name", static_cast<long long>(id.size()));
          response::Error(writer, 401, "Invalid user ID", "INVALID_USER");
          return;
        }
        request.user =
            UserInfo{std::string(id), std::string(id), std::string(request.headers.get(Platform::kUserRoleHeader))};
        next(request, writer);
        return;
      }
    }

    if (open) {
      next(request, writer);
      return;
    }

    UserInfo user;
    CookieCheck check = checkCookie(request, *sessions, user);
    if (api) {
      switch (check) {
        case CookieCheck::Missing: response::Error(writer, 401, "Not authenticated", "NOT_AUTHENTICATED"); return;
        case CookieCheck::Invalid: response::Error(writer, 401, "Invalid session", "INVALID_SESSION"); return;
        case CookieCheck::Expired: response::Error(writer, 401, "Session expired", "SESSION_EXPIRED"); return;
        case CookieCheck::Valid: break;
      }
    }
    if (check == CookieCheck::Valid) request.user = std::move(user);
    next(request, writer);
  };
}

const UserInfo* requireUser(const Request& request, ResponseWriter& writer) {
  if (request.user) return &*request.user;
  response::Error(writer, 401, "Not authenticated", "NOT_AUTHENTICATED");
  return nullptr;
}

}  // namespace tessaly::http
