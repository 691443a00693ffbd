// The {"path": text} body shared by the endpoints that open or create a
// database file by its path.
#pragma once

#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace tessaly {

// The body's non-empty "path" member (matched regardless of letter case).
// Otherwise answers 400 "Invalid request body" (not a JSON object, or a path
// that is not text) or 400 "path is required", and returns nothing.
std::optional<std::string> decodePathBody(const http::Request& r, http::ResponseWriter& w);

}  // namespace tessaly
