/*
 * Lists one directory of the signed-in user's folder as JSON, answering each failure with 400.
 */
#include "handler/files_handler.hpp"

#include "http/auth_middleware.hpp"
#include "http/json_response.hpp"

namespace tessaly {

void FilesHandler::List(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  // A user without an ID has no folder of their own, so the listing is refused before ListDir
  // could run with an empty one.
  auto listing = user->ID.empty() ? Result<ListDirResponse>(fail(ErrorKind::PathTraversal, kErrPathTraversal))
                                  : fileManager_->ListDir(user->ID, r.query("path"));
  if (!listing) {
    if (listing.error().is(ErrorKind::InvalidInput))
      response::Error(w, 400, "Invalid path: " + listing.error().message(), "INVALID_PATH");
    else response::Error(w, 400, "Path traversal denied", "PATH_TRAVERSAL");
    return;
  }
  std::string body = encodeListDir(*listing);
  response::JSON(w, 200, std::move(body));
}

}  // namespace tessaly
