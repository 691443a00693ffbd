/*
 * Signs users in through an OpenID Connect provider and keeps them signed in with a session
 * cookie. Login stores a pending sign-in under its state and sends the browser away; Callback
 * takes that entry out again, has finishSignIn turn the code into a user, creates a session and
 * sets the signed cookie that Logout and Me later read. Request handlers and the sweeper thread
 * share the pending states under statesMu_, while stopMu_ guards only the sweeper's stop flag. A
 * step that fails while handling a callback writes the response itself, so its caller just
 * returns.
 */
#include "handler/auth_handler.hpp"

#include "handler/auth_page.hpp"
#include "http/auth_middleware.hpp"
#include "http/forwarded.hpp"
#include "http/json_response.hpp"
#include "platform/switches.hpp"
#include "util/log.hpp"

namespace tessaly {
namespace {

void redirect(http::ResponseWriter& w, const std::string& location) {
  w.header().set("Location", location);
  w.writeHeader(302);
}

void writeUser(http::ResponseWriter& w, const UserInfo& user) {
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("id").string(user.ID).key("name").string(user.Name).key("role").string(user.Role).endObject();
  });
}

// Browsers accept SameSite=None only together with Secure, so the two attributes have to change as
// a pair.
std::string cookieAttributes(bool secure) {
  return secure ? "; Path=/; HttpOnly; Secure; SameSite=None" : "; Path=/; HttpOnly; SameSite=Lax";
}

// Max-Age=0 makes the browser drop the cookie. The name and Path must equal those used when it was
// set, or the browser treats this as a different cookie and keeps the old one.
std::string clearingCookie(bool secure) {
  return std::string(http::kSessionCookie) + "=; Path=/; Max-Age=0" +
         (secure ? "; HttpOnly; Secure; SameSite=None" : "; HttpOnly; SameSite=Lax");
}

// A failed sign-in: a page for a browser, the JSON error for other callers.
void refuse(const http::Request& request, http::ResponseWriter& w, int status, SignInProblem problem,
            std::string_view message, std::string_view code) {
  // The message and code go only to callers that get JSON; the page chooses its own wording from
  // the problem, so error details passed in the message do not appear there.
  if (wantsHtml(request)) {
    writeSignInProblem(request, w, status, problem);
  } else {
    response::Error(w, status, message, code);
  }
}

}  // namespace

AuthHandler::AuthHandler(std::shared_ptr<AuthService> authService, std::shared_ptr<SessionStore> sessionStore,
                         AuthHandlerOptions options)
    : authService_(std::move(authService)), sessionStore_(std::move(sessionStore)), options_(options) {
  // Started in the constructor body, when the members the thread uses have been initialised.
  sweeper_ = std::thread([this] {
    std::unique_lock lock(stopMu_);
    // wait_for returns the predicate's value: false once the interval has passed, which runs a
    // sweep, and true as soon as stopping_ is set, which ends the thread.
    while (!stopCleanup_.wait_for(lock, options_.sweepEvery, [this] { return stopping_; })) {
      // Released during the sweep so the destructor can set the flag meanwhile; the predicate is
      // tested again before the next wait, so that signal is not lost.
      lock.unlock();
      sweep();
      lock.lock();
    }
  });
}

AuthHandler::~AuthHandler() {
  {
    // Setting the flag under the lock keeps the notification from falling between the sweeper's
    // test of the flag and its wait.
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCleanup_.notify_all();
  // Waits for a running sweep to finish, since it uses members about to be destroyed. Destroying a
  // std::thread that is still joinable would end the process.
  sweeper_.join();
}

Result<PendingSignIn> AuthHandler::issueState() {
  auto signIn = AuthService::NewSignIn();
  if (!signIn) return signIn;
  std::lock_guard lock(statesMu_);
  // The verifier and nonce are kept here under the state, so the callback can find them with
  // nothing but the state the provider sends back.
  states_[signIn->state] = Pending{Clock::now() + options_.stateTTL, signIn->codeVerifier, signIn->nonce};
  return signIn;
}

std::optional<AuthHandler::Pending> AuthHandler::checkState(const std::string& state) {
  Pending pending;
  {
    std::lock_guard lock(statesMu_);
    // Finding and removing happen in one step under the lock, so of two callbacks with the same
    // state only one gets the entry.
    auto node = states_.extract(state);
    if (node.empty()) return std::nullopt;
    pending = std::move(node.mapped());
  }
  // Checked after removal, so an expired state is used up as well. The sweep may be minutes late,
  // which is why its work cannot replace this test.
  if (!(Clock::now() < pending.expiry)) return std::nullopt;
  return pending;
}

void AuthHandler::sweep() {
  // Clears out sign-ins that were started and abandoned. The session clean-up runs after statesMu_
  // is released, so it does not hold up new sign-ins.
  auto now = Clock::now();
  {
    std::lock_guard lock(statesMu_);
    std::erase_if(states_, [&](const auto& item) { return item.second.expiry < now; });
  }
  // Sessions that are never presented again would otherwise stay forever.
  sessionStore_->CleanupExpired();
}

// Success means only that the cookie verified. The session it names may be gone, so callers still
// have to look the ID up in the store.
Result<std::string> AuthHandler::sessionFromCookie(const http::Request& request) const {
  auto cookie = request.cookie(http::kSessionCookie);
  if (!cookie) return fail(ErrorKind::NotFound, "http: named cookie not present");
  return sessionStore_->VerifyCookie(*cookie);
}

// The forwarded scheme counts only while the switch is on, because a client can send such a header
// itself. Logout must reach the same answer as Callback for the clearing cookie to carry matching
// attributes.
bool AuthHandler::secureCookies(const http::Request& request) const {
  if (authService_->publicHttps()) return true;
  return switchOn(Switch::TrustProxyHeaders) && http::forwardedProto(request) == "https";
}

void AuthHandler::Login(http::Request& request, http::ResponseWriter& w) {
  if (authService_->needsDiscovery()) {
    // The provider was not reachable at start (or since): try again now.
    // Without its addresses there is no sign-in; with them, the sign-in goes
    // on and the keys are learned at a later one.
    CancelScope requestScope(nullptr, std::nullopt, request.clientGoneProbe);
    if (auto found = authService_->Discover(requestScope); !found) {
      logf("OIDC discovery failed: %v", found.error());
      ProviderEndpoints known = authService_->endpoints();
      if (known.authURI.empty() || known.tokenURI.empty()) {
        refuse(request, w, 503, SignInProblem::ProviderFailed, "Identity provider unavailable", "PROVIDER_UNAVAILABLE");
        return;
      }
    }
  }
  // The state is stored before the redirect goes out, so it is in place however quickly the
  // provider sends the browser back.
  auto signIn = issueState();
  if (!signIn) {
    logf("Failed to generate OAuth state: %v", signIn.error());
    if (wantsHtml(request)) {
      logf("Internal error: %v", signIn.error());
      writeSignInProblem(request, w, 500, SignInProblem::ServerFailed);
    } else {
      response::InternalError(w, signIn.error());
    }
    return;
  }
  redirect(w, authService_->LoginURL(*signIn));
}

// An empty result means the response has already been written. The ID token is the first source of
// identity; the userinfo endpoint fills in a missing name or stands in when no token could be
// read.
std::optional<AuthHandler::SignedIn> AuthHandler::finishSignIn(const CancelScope& scope, const std::string& code,
                                                               const Pending& pending, const http::Request& request,
                                                               http::ResponseWriter& w) {
  auto failed = [&](const Error& error) {
    refuse(request, w, 500, SignInProblem::ProviderFailed, "Authentication failed: " + error.message(), "AUTH_FAILED");
    return std::nullopt;
  };
  // The verifier has to be the one issued with this state: under PKCE the provider compares it
  // with the challenge from the login request.
  auto token = authService_->ExchangeCode(scope, code, pending.codeVerifier);
  if (!token) {
    logf("Failed to exchange authorization code: %v", token.error());
    return failed(token.error());
  }
  std::optional<IdentityClaims> fromToken;
  if (!token->id_token.empty() && authService_->verifiesIdTokens()) {
    // A token that fails a check is no identity at all: the sign-in ends here.
    auto verified = authService_->VerifyIDToken(scope, token->id_token);
    if (!verified) {
      logf("Failed to verify id_token: %v", verified.error());
      return failed(verified.error());
    }
    fromToken = std::move(*verified);
  } else if (!token->id_token.empty()) {
    // On this path an unreadable token does not end the sign-in: fromToken stays empty and the
    // userinfo call below supplies the user.
    auto parsed = AuthService::ParseIDToken(token->id_token);
    if (parsed) {
      fromToken = std::move(*parsed);
    } else {
      logf("Failed to parse id_token, falling back to UserInfo endpoint: %v", parsed.error());
    }
  }
  // A provider that ignores the nonce sends none back; one that sends a
  // different one answers for another sign-in (a replayed or injected code).
  if (fromToken && !fromToken->nonce.empty() && fromToken->nonce != pending.nonce) {
    Error error(ErrorKind::InvalidInput, "id_token nonce does not match this sign-in");
    logf("Failed to verify id_token: %v", error);
    return failed(error);
  }
  if (fromToken && fromToken->hasName) return SignedIn{fromToken->user, token->id_token};
  // Providers following the OpenID Connect default put only "sub" into the
  // ID token and serve the profile at the userinfo endpoint.
  if (fromToken && authService_->endpoints().userinfoURI.empty()) {
    logf("id_token carries no name and no userinfo endpoint is known; signing in %s without a name",
         fromToken->user.ID);
    return SignedIn{fromToken->user, token->id_token};
  }
  auto fetched = authService_->GetUserInfo(scope, token->access_token);
  if (!fetched) {
    logf("Failed to get user info: %v", fetched.error());
    return failed(fetched.error());
  }
  // With no subject from the ID token there is nothing to compare, so the userinfo answer is taken
  // whole.
  if (!fromToken || fromToken->user.ID.empty()) return SignedIn{fetched->user, token->id_token};
  // OpenID Connect requires both subjects to be equal; without this test the name of one account
  // could be joined to the ID of another.
  if (fetched->user.ID != fromToken->user.ID) {
    Error error(ErrorKind::InvalidInput,
                "userinfo sub \"" + fetched->user.ID + "\" does not match id_token sub \"" + fromToken->user.ID + "\"");
    logf("Failed to get user info: %v", error);
    return failed(error);
  }
  // The ID token wins where both sources have a value: with role "admin" in the token and "user"
  // from userinfo, the role stays "admin".
  UserInfo user = fromToken->user;
  user.Name = fetched->user.Name;
  if (user.Role.empty()) user.Role = fetched->user.Role;
  return SignedIn{std::move(user), token->id_token};
}

void AuthHandler::Callback(http::Request& request, http::ResponseWriter& w) {
  // Tested first because an error reply carries no code and would otherwise be reported as missing
  // parameters.
  if (std::string error = request.query("error"); !error.empty()) {
    logf("OIDC provider returned error: %s: %s", error, request.query("error_description"));
    refuse(request, w, 400, SignInProblem::Denied, "Authentication denied by provider", "AUTH_DENIED");
    return;
  }
  std::string code = request.query("code");
  std::string state = request.query("state");
  if (code.empty() || state.empty()) {
    refuse(request, w, 400, SignInProblem::MissingParameters, "Missing code or state parameter", "SIGN_IN_INCOMPLETE");
    return;
  }
  // Uses up the state before the provider is contacted, so reloading this address, or retrying
  // after a failed exchange, ends in the expired answer and needs a new sign-in.
  auto pending = checkState(state);
  if (!pending) {
    refuse(request, w, 400, SignInProblem::ExpiredState, "Invalid state parameter", "SIGN_IN_EXPIRED");
    return;
  }

  CancelScope requestScope(nullptr, std::nullopt, request.clientGoneProbe);
  // One deadline covers all provider calls: with the default 10 seconds, an exchange that takes 7
  // leaves 3 for userinfo. This scope points at requestScope, which therefore has to be declared
  // first and outlive it.
  CancelScope scope(&requestScope, CancelScope::Clock::now() + options_.providerTimeout);
  auto signedIn = finishSignIn(scope, code, *pending, request, w);
  if (!signedIn) return;

  auto session = sessionStore_->Create(signedIn->user, std::move(signedIn->idToken));
  if (!session) {
    logf("Failed to create session: %v", session.error());
    if (wantsHtml(request)) {
      writeSignInProblem(request, w, 500, SignInProblem::ServerFailed);
      return;
    }
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(500);
    w.write("Failed to create session: " + session.error().message() + "\n");
    return;
  }
  // Has to precede redirect, which writes the status line and so closes the headers.
  w.header().add("Set-Cookie", std::string(http::kSessionCookie) + "=" + sessionStore_->SignCookie(*session) +
                                   cookieAttributes(secureCookies(request)));
  redirect(w, "/");
}

void AuthHandler::Logout(http::Request& request, http::ResponseWriter& w) {
  std::string target = "/";
  // The ID token and sign-out URL are fetched before Delete, since the token is looked up through
  // the session. If no URL results, the target stays "/". A missing or invalid cookie skips this
  // block, yet the cookie is still cleared.
  if (auto id = sessionFromCookie(request)) {
    // Only a live session is worth ending at the provider: without one there
    // is nothing to hint at, and the provider would only ask the user.
    if (auto idToken = sessionStore_->IDToken(*id)) {
      if (std::string url = authService_->LogoutURL(*idToken, authService_->homeURL()); !url.empty()) target = url;
    }
    sessionStore_->Delete(*id);
  }
  w.header().add("Set-Cookie", clearingCookie(secureCookies(request)));
  redirect(w, target);
}

void AuthHandler::Me(http::Request& request, http::ResponseWriter& w) {
  // A user already attached to the request is answered directly, without looking at the cookie.
  if (request.user) {
    writeUser(w, *request.user);
    return;
  }
  auto id = sessionFromCookie(request);
  if (!id) {
    response::Error(w, 401, "Not authenticated", "NOT_AUTHENTICATED");
    return;
  }
  if (auto user = sessionStore_->Get(*id)) {
    writeUser(w, *user);
    return;
  }
  // The cookie verified but its session is gone, so the browser is told to drop it and later calls
  // get the plain "Not authenticated" answer.
  w.header().add("Set-Cookie", clearingCookie(secureCookies(request)));
  response::Error(w, 401, "Session expired", "SESSION_EXPIRED");
}

}  // namespace tessaly
