#include "handler/failure.hpp"

#include "http/json_response.hpp"

namespace tessaly {

void answerFailure(http::ResponseWriter& w, const Error& error, int status, const std::string& message) {
  switch (error.kind()) {
    case ErrorKind::Busy:
      w.header().set("Retry-After", "2");
      response::Error(w, 503, message + ": " + error.message());
      return;
    case ErrorKind::Corrupt: response::Error(w, 500, message + ": " + error.message()); return;
    case ErrorKind::InvalidInput: response::Error(w, 400, message + ": " + error.message()); return;
    default: response::Error(w, status, message);
  }
}

}  // namespace tessaly
