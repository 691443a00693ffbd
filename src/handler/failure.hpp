// How endpoints answer a failed service call: one mapping from an error's
// kind to an HTTP status, and the endpoint's own message followed by the
// cause, so a user learns why ("Failed to insert row: UNIQUE constraint
// failed: people.email"). Bad input is the caller's (400, 409 for a broken
// constraint, 413 for a value too big), a file locked past the wait is 503
// with Retry-After, anything else keeps the endpoint's own status.
#pragma once

#include <string>

#include "http/response_writer.hpp"
#include "util/error.hpp"

namespace tessaly {

// The code of every answer for a file that stayed locked (or busy with
// another change) past the wait, whichever endpoint met it; the answer is
// 503 with Retry-After.
inline constexpr const char* kLockedCode = "DB_LOCKED";
inline constexpr const char* kRetryAfterSeconds = "2";

// The status for `kind`; `fallback` for kinds that mean the server failed.
int statusFor(ErrorKind kind, int fallback);

// {"error": "<message>: <cause>"} with statusFor(error.kind(), fallback);
// a Busy error gets kLockedCode and Retry-After.
void answerFailure(http::ResponseWriter& w, const Error& error, int fallback, const std::string& message);

}  // namespace tessaly
