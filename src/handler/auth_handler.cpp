#include "handler/auth_handler.hpp"

#include "http/auth_middleware.hpp"
#include "http/json_response.hpp"
#include "util/log.hpp"

namespace tessaly {
namespace {

const char* kClearCookie = "tessaly_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=None";

void redirect(http::ResponseWriter& w, const std::string& location) {
  w.header().set("Location", location);
  w.writeHeader(302);
}

void writeUser(http::ResponseWriter& w, const UserInfo& user) {
  response::JSON(w, 200, [&](http::JsonWriter& j) {
    j.beginObject().key("id").string(user.ID).key("name").string(user.Name).key("role").string(user.Role).endObject();
  });
}

}  // namespace

AuthHandler::AuthHandler(std::shared_ptr<AuthService> authService, std::shared_ptr<SessionStore> sessionStore,
                         AuthHandlerOptions options)
    : authService_(std::move(authService)), sessionStore_(std::move(sessionStore)), options_(options) {
  sweeper_ = std::thread([this] {
    std::unique_lock lock(stopMu_);
    while (!stopCleanup_.wait_for(lock, options_.sweepEvery, [this] { return stopping_; })) {
      lock.unlock();
      sweep();
      lock.lock();
    }
  });
}

AuthHandler::~AuthHandler() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCleanup_.notify_all();
  sweeper_.join();
}

Result<std::string> AuthHandler::issueState() {
  auto state = AuthService::GenerateState();
  if (!state) return state;
  std::lock_guard lock(statesMu_);
  states_[*state] = Clock::now() + options_.stateTTL;
  return state;
}

bool AuthHandler::checkState(const std::string& state) {
  Clock::time_point expiry;
  {
    std::lock_guard lock(statesMu_);
    auto node = states_.extract(state);
    if (node.empty()) return false;
    expiry = node.mapped();
  }
  return Clock::now() < expiry;
}

void AuthHandler::sweep() {
  auto now = Clock::now();
  {
    std::lock_guard lock(statesMu_);
    std::erase_if(states_, [&](const auto& item) { return item.second < now; });
  }
  // Sessions that are never presented again would otherwise stay forever.
  sessionStore_->CleanupExpired();
}

Result<std::string> AuthHandler::sessionFromCookie(const http::Request& request) const {
  auto cookie = request.cookie(http::kSessionCookie);
  if (!cookie) return fail(ErrorKind::NotFound, "http: named cookie not present");
  return sessionStore_->VerifyCookie(*cookie);
}

void AuthHandler::Login(http::Request&, http::ResponseWriter& w) {
  auto state = issueState();
  if (!state) {
    logf("Failed to generate OAuth state: %v", state.error());
    response::InternalError(w, state.error());
    return;
  }
  redirect(w, authService_->LoginURL(*state));
}

void AuthHandler::Callback(http::Request& request, http::ResponseWriter& w) {
  if (std::string error = request.query("error"); !error.empty()) {
    logf("OIDC provider returned error: %s: %s", error, request.query("error_description"));
    response::Error(w, 400, "Authentication denied by provider");
    return;
  }
  std::string code = request.query("code");
  std::string state = request.query("state");
  if (code.empty() || state.empty()) {
    response::Error(w, 400, "Missing code or state parameter");
    return;
  }
  if (!checkState(state)) {
    response::Error(w, 400, "Invalid state parameter");
    return;
  }

  CancelScope requestScope(nullptr, std::nullopt, request.clientGoneProbe);
  CancelScope scope(&requestScope, CancelScope::Clock::now() + options_.providerTimeout);

  auto token = authService_->ExchangeCode(scope, code);
  if (!token) {
    logf("Failed to exchange authorization code: %v", token.error());
    response::Error(w, 500, "Authentication failed: " + token.error().message());
    return;
  }
  std::optional<UserInfo> user;
  if (!token->id_token.empty()) {
    auto parsed = AuthService::ParseIDToken(token->id_token);
    if (parsed) {
      user = std::move(*parsed);
    } else {
      logf("Failed to parse id_token, falling back to UserInfo endpoint: %v", parsed.error());
    }
  }
  if (!user) {
    auto fetched = authService_->GetUserInfo(scope, token->access_token);
    if (!fetched) {
      logf("Failed to get user info: %v", fetched.error());
      response::Error(w, 500, "Authentication failed: " + fetched.error().message());
      return;
    }
    user = std::move(*fetched);
  }
  auto session = sessionStore_->Create(*user);
  if (!session) {
    logf("Failed to create session: %v", session.error());
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(500);
    w.write("Failed to create session: " + session.error().message() + "\n");
    return;
  }
  w.header().add("Set-Cookie", std::string(http::kSessionCookie) + "=" + sessionStore_->SignCookie(*session) +
                                   "; Path=/; HttpOnly; Secure; SameSite=None");
  redirect(w, "/");
}

void AuthHandler::Logout(http::Request& request, http::ResponseWriter& w) {
  if (auto id = sessionFromCookie(request)) sessionStore_->Delete(*id);
  w.header().add("Set-Cookie", kClearCookie);
  redirect(w, "/");
}

void AuthHandler::Me(http::Request& request, http::ResponseWriter& w) {
  if (request.user) {
    writeUser(w, *request.user);
    return;
  }
  auto id = sessionFromCookie(request);
  if (!id) {
    response::Error(w, 401, "Not authenticated");
    return;
  }
  if (auto user = sessionStore_->Get(*id)) {
    writeUser(w, *user);
    return;
  }
  w.header().add("Set-Cookie", kClearCookie);
  response::Error(w, 401, "Session expired");
}

}  // namespace tessaly
