// Whole database files: the download of an open database as a consistent
// snapshot, the upload of a database file into the caller's folder, and the
// creation of an empty one.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "handler/db_handler.hpp"
#include "handler/failure.hpp"
#include "handler/files_handler.hpp"
#include "handler/path_body.hpp"
#include "http/auth_middleware.hpp"
#include "http/json_response.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

// Size of the one buffer a download reads through, so its memory use here does not grow with the
// file.
constexpr size_t kChunkBytes = 256 * 1024;

std::string baseName(const std::string& path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The refusals of the path rules, as opening answers them.
void answerPlaceFailure(http::ResponseWriter& w, const Error& error, const char* what) {
  // Corrupt is the caller's fault here, since the file came from them or was named by them: it
  // gets 400, where statusFor would give the fallback of 500.
  switch (error.kind()) {
    case ErrorKind::InvalidInput:
    case ErrorKind::PathTraversal: response::Error(w, 400, "Invalid path: " + error.message(), "INVALID_PATH"); return;
    case ErrorKind::Corrupt: response::Error(w, 400, error.message(), "NOT_A_DATABASE"); return;
    case ErrorKind::ReadOnly: response::Error(w, 403, error.message(), "READ_ONLY"); return;
    default: answerFailure(w, error, 500, what, "WRITE_FAILED"); return;
  }
}

void answerPlaced(http::ResponseWriter& w, const FileManager::PlaceResult& placed) {
  // A name already taken arrives as a successful result, not as an Error, so it is answered here
  // and not in answerPlaceFailure.
  if (placed.outcome == FileManager::Placed::Exists) {
    response::JSON(w, 409, [&](json::JsonWriter& j) {
      j.beginObject().key("error").string("A file with this name already exists").key("code").string("FILE_EXISTS");
      j.key("path").string(placed.path).endObject();
    });
    return;
  }
  // Exists is ruled out above, so whatever is not Created is reported as a replacement, with 200
  // instead of 201.
  bool created = placed.outcome == FileManager::Placed::Created;
  response::JSON(w, created ? 201 : 200, [&](json::JsonWriter& j) {
    j.beginObject().key("status").string(created ? "created" : "replaced").key("path").string(placed.path);
    j.key("size").integer(placed.size).endObject();
  });
}

}  // namespace

void DBHandler::Download(http::Request& r, http::ResponseWriter& w) {
  auto db = getDB(r, w);
  // Returns without writing anything, so getDB has to have answered the refusal itself.
  if (!db) return;
  auto fd = fileManager_->Snapshot(*db);
  if (!fd) {
    logf("Download snapshot(%s): %v", db->path(), fd.error());
    answerFailure(w, fd.error(), 500, "Failed to copy the database", "COPY_FAILED");
    return;
  }
  std::string name = baseName(db->path());
  w.header().set("Content-Type", "application/vnd.sqlite3");
  // The plain filename is an ASCII fallback; clients that know filename* take the real name from
  // its percent-encoded UTF-8.
  w.header().set("Content-Disposition",
                 "attachment; filename=\"database.db\"; filename*=UTF-8''" + percentEncode(name));
  w.header().set("Cache-Control", "no-store");
  // Failures that need a status of their own must be answered before this line, because the 200
  // goes out here.
  w.writeHeader(200);
  std::string chunk(kChunkBytes, '\0');
  while (true) {
    ssize_t n = ::read(*fd, chunk.data(), chunk.size());
    // A signal interrupted the read before it delivered data, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logf("Download read(%s): %s", db->path(), std::strerror(errno));
      // An error answer is no longer possible after the 200. Aborting, instead of ending normally,
      // keeps a shortened file from passing as a complete one.
      w.abort();
      break;
    }
    if (n == 0) break;
    // A failed write or flush means there is no one left to send to. The loop is left with break,
    // not return, so that the descriptor is still closed below.
    if (!w.write(std::string_view(chunk.data(), static_cast<size_t>(n))) || !w.flush()) break;
  }
  ::close(*fd);
}

void FilesHandler::Upload(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  std::string path = r.query("path");
  if (path.empty()) {
    response::Error(w, 400, "path is required", "PATH_REQUIRED");
    return;
  }
  // Only the exact text "true" allows replacing a file; "1" or a missing value does not.
  bool overwrite = r.query("overwrite") == "true";
  auto placed = fileManager_->PlaceDatabase(path, user->ID, r.body, overwrite);
  if (!placed) {
    logf("Upload(%s): %v", path, placed.error());
    answerPlaceFailure(w, placed.error(), "Failed to store the database");
    return;
  }
  answerPlaced(w, *placed);
}

void FilesHandler::Create(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  auto given = decodePathBody(r, w);
  // As with requireUser, an empty result returns silently, so decodePathBody must have written the
  // error.
  if (!given) return;
  const std::string& path = *given;
  auto placed = fileManager_->CreateDatabase(path, user->ID);
  if (!placed) {
    logf("Create(%s): %v", path, placed.error());
    answerPlaceFailure(w, placed.error(), "Failed to create the database");
    return;
  }
  answerPlaced(w, *placed);
}

}  // namespace tessaly
