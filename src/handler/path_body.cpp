/*
 * Reads the path and writes the 400 answer itself on failure, so a caller that gets nothing back
 * must return without writing to the response again.
 */
#include "handler/path_body.hpp"

#include "http/json_response.hpp"
#include "json/reader.hpp"

namespace tessaly {

std::optional<std::string> decodePathBody(const http::Request& r, http::ResponseWriter& w) {
  std::string path;
  auto body = json::parseObjectBody(r.body);
  if (!body || !json::readStringMember(*body, "path", path)) {
    response::Error(w, 400, "Invalid request body", "INVALID_BODY");
    return std::nullopt;
  }
  if (path.empty()) {
    response::Error(w, 400, "path is required", "PATH_REQUIRED");
    return std::nullopt;
  }
  return path;
}

}  // namespace tessaly
