// The stable code of an error answer ({"error": "...", "code": "..."}), so a
// client can show its own words for a failure whatever language the server's
// message is written in. The code follows from the message's fixed part (the
// text before the first ": ", which is where a cause or a name follows), and
// from the status for messages without one of their own.
#pragma once

#include <string_view>

namespace tessaly::http {

std::string_view errorCodeFor(int status, std::string_view message);

}  // namespace tessaly::http
