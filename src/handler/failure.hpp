// How endpoints answer a failed service call: one mapping from an error's
// kind to an HTTP status, and the endpoint's own message followed by the
// cause, so a user learns why ("Failed to insert row: UNIQUE constraint
// failed: people.email"). Bad input is the caller's (400, 409 for a broken
// constraint, 413 for a value too big), a file locked past the wait is 503
// with Retry-After, anything else keeps the endpoint's own status.
#pragma once

#include <string>
#include <string_view>

#include "http/response_writer.hpp"
#include "json/writer.hpp"
#include "service/rows/row_write.hpp"
#include "util/error.hpp"

namespace tessaly {

// A file locked past the wait (kLockedCode) is answered 503 with this Retry-After.
inline constexpr const char* kRetryAfterSeconds = "2";

// The status for `kind`; `fallback` for kinds that mean the server failed.
int statusFor(ErrorKind kind, int fallback);

// {"error": "<message>: <cause>", "code"} with statusFor(error.kind(),
// fallback): the code is the cause's when it has one (kLockedCode for a
// lock, with Retry-After), else the endpoint's `code`.
void answerFailure(http::ResponseWriter& w, const Error& error, int fallback, std::string_view message,
                   std::string_view code);

// answerFailure for a row write; an EDIT_CONFLICT also lists its columns:
// "conflicts": [{"column", "saw", "now", "wanted"}].
void answerEditFailure(http::ResponseWriter& w, const EditFailure& failure, std::string_view message,
                       std::string_view code);

// The "conflicts" member's array.
void writeConflicts(json::JsonWriter& j, const std::vector<EditConflict>& conflicts);

}  // namespace tessaly
