// How an endpoint answers a failed service call when the cause is the state
// of the file rather than the server: a file locked past the wait (by
// another program, a long read, or a change of ours) is 503 with
// Retry-After, a damaged file is 500, bad input found late (a value out of
// range, a name the engine cannot take) is 400, each with the endpoint's own message
// followed by the cause so the user learns why. Other failures keep the
// endpoint's own status and message.
#pragma once

#include <string>

#include "http/response_writer.hpp"
#include "util/error.hpp"

namespace tessaly {

void answerFailure(http::ResponseWriter& w, const Error& error, int status, const std::string& message);

}  // namespace tessaly
