// The sign-in endpoints: "/auth/login", "/auth/callback", "/auth/logout" and
// "/auth/me". Sign-in states are single-use and expire, and carry the PKCE
// verifier and nonce of their sign-in; a background task sweeps expired
// states (and expired sessions) every few minutes.
//
// The session cookie is Secure (SameSite=None) when the public address is
// https: the redirect URL, or the scheme a trusted proxy forwards
// (TRUST_PROXY_HEADERS=true, read at every request). Over plain http a
// browser drops Secure cookies, so there it is sent without Secure and with
// SameSite=Lax, which still lets the provider's redirect back carry it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "service/auth/auth_service.hpp"
#include "session/session_store.hpp"

namespace tessaly {

struct AuthHandlerOptions {
  std::chrono::milliseconds stateTTL{10 * 60 * 1000};
  std::chrono::milliseconds sweepEvery{5 * 60 * 1000};
  std::chrono::milliseconds providerTimeout{10'000};  // the token exchange and userinfo call together
};

class AuthHandler {
 public:
  AuthHandler(std::shared_ptr<AuthService> authService, std::shared_ptr<SessionStore> sessionStore,
              AuthHandlerOptions options = {});
  ~AuthHandler();  // stops the sweeper
  AuthHandler(const AuthHandler&) = delete;
  AuthHandler& operator=(const AuthHandler&) = delete;

  void Login(http::Request& request, http::ResponseWriter& writer);
  void Callback(http::Request& request, http::ResponseWriter& writer);
  void Logout(http::Request& request, http::ResponseWriter& writer);
  void Me(http::Request& request, http::ResponseWriter& writer);

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Clock::time_point expiry;
    std::string codeVerifier, nonce;
  };
  Result<PendingSignIn> issueState();
  // The pending sign-in of a state that is still valid; removes it either way.
  std::optional<Pending> checkState(const std::string& state);
  // The user of a finished sign-in and the ID token to keep for sign-out.
  struct SignedIn {
    UserInfo user;
    std::string idToken;
  };
  std::optional<SignedIn> finishSignIn(const CancelScope& scope, const std::string& code, const Pending& pending,
                                       const http::Request& request, http::ResponseWriter& w);
  bool secureCookies(const http::Request& request) const;
  void sweep();
  Result<std::string> sessionFromCookie(const http::Request& request) const;

  std::shared_ptr<AuthService> authService_;
  std::shared_ptr<SessionStore> sessionStore_;
  AuthHandlerOptions options_;
  std::mutex statesMu_;
  std::unordered_map<std::string, Pending> states_;

  std::mutex stopMu_;
  std::condition_variable stopCleanup_;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace tessaly
