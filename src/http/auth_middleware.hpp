// Request authentication, the innermost layer before the router: attaches the
// caller's UserInfo to the request, or refuses API calls without one (401).
//
// Sources, in order: the test identity when AUTH_DISABLED is "true"; the
// gateway headers when TRUST_GATEWAY_HEADERS is "true"; the signed session
// cookie. Both settings are read from the environment at every request.
#pragma once

#include <memory>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "session/session_store.hpp"

namespace tessaly::http {

constexpr const char* kSessionCookie = "tessaly_session";

Handler AuthMiddleware(Handler next, std::shared_ptr<SessionStore> sessions);

// The caller attached to the request; when there is none, answers
// 401 {"error":"Not authenticated"} and returns null.
const UserInfo* requireUser(const Request& request, ResponseWriter& writer);

}  // namespace tessaly::http
