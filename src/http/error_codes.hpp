// The stable codes of error answers ({"error": "...", "code": "..."}), so a
// client can show its own words for a failure whatever language the
// server's message is written in. A code is chosen where the failure is
// known (an Error's code, or the endpoint's own), never read from a message;
// a code, once given, never changes.
#pragma once

#include <span>
#include <string_view>

namespace tessaly::http {

// The code of an answer that names none: the status's own.
std::string_view errorCodeForStatus(int status);

// Every code the server sends, for checks that clients know them all.
std::span<const std::string_view> allErrorCodes();

}  // namespace tessaly::http
