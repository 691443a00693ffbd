// The sign-in endpoints: "/auth/login", "/auth/callback", "/auth/logout" and
// "/auth/me". Sign-in states are single-use and expire; a background task
// sweeps expired states (and expired sessions) every few minutes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "service/auth_service.hpp"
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
  Result<std::string> issueState();
  bool checkState(const std::string& state);  // removes it either way
  void sweep();
  Result<std::string> sessionFromCookie(const http::Request& request) const;

  std::shared_ptr<AuthService> authService_;
  std::shared_ptr<SessionStore> sessionStore_;
  AuthHandlerOptions options_;
  std::mutex statesMu_;
  std::unordered_map<std::string, Clock::time_point> states_;

  std::mutex stopMu_;
  std::condition_variable stopCleanup_;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace tessaly
