// The page a person sees when signing in fails: what happened in plain
// words, in the app's colours (light or dark) and language (English or
// Chinese), with "Try again" and "Home". Carries no internal detail: the
// cause belongs in the log.
#pragma once

#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace tessaly {

enum class SignInProblem {
  Denied,             // the provider said no (or the user cancelled there)
  MissingParameters,  // the provider came back without code or state
  ExpiredState,       // the state was never issued, already used, or too old
  ProviderFailed,     // tokens or identity could not be obtained or did not check out
  ServerFailed,       // this server could not finish (session, random source)
};

// True when the caller is a browser navigating (its Accept names text/html).
bool wantsHtml(const http::Request& request);

// "zh-CN" when the caller's most preferred language is Chinese, else "en-US"
// (the client makes the same choice from navigator.language).
std::string preferredLocale(std::string_view acceptLanguage);

// The whole page; `locale` is "en-US" or "zh-CN". The page switches to the
// theme and language the user chose in the app when the browser remembers
// them.
std::string signInProblemPage(SignInProblem problem, std::string_view locale);

// Answers `status` with the page: text/html, not cached.
void writeSignInProblem(const http::Request& request, http::ResponseWriter& w, int status, SignInProblem problem);

}  // namespace tessaly
