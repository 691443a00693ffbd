#include "handler/failure.hpp"

#include "http/json_response.hpp"

namespace tessaly {

int statusFor(ErrorKind kind, int fallback) {
  switch (kind) {
    case ErrorKind::InvalidInput:
    case ErrorKind::PathTraversal:
    case ErrorKind::SaveUnsupported: return 400;
    case ErrorKind::ReadOnly: return 403;
    case ErrorKind::NotFound:
    case ErrorKind::FileNotFound:
    case ErrorKind::Closed: return 404;
    case ErrorKind::Constraint: return 409;
    case ErrorKind::TooBig: return 413;
    case ErrorKind::Busy: return 503;
    case ErrorKind::Internal:
    case ErrorKind::Interrupted:
    case ErrorKind::Corrupt: return fallback;
  }
  return fallback;
}

void answerFailure(http::ResponseWriter& w, const Error& error, int fallback, std::string_view message,
                   std::string_view code) {
  std::string text = std::string(message) + ": " + error.message();
  if (error.is(ErrorKind::Busy)) w.header().set("Retry-After", kRetryAfterSeconds);
  // The cause's own code is the more specific one (a lock, a refused value).
  response::Error(w, statusFor(error.kind(), fallback), text, error.code().empty() ? code : error.code());
}

}  // namespace tessaly
