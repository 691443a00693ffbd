// DBHandler: opening, closing, saving and describing a database.
#include <cstdlib>
#include <filesystem>

#include "handler/db_handler.hpp"
#include "handler/failure.hpp"
#include "handler/path_body.hpp"
#include "http/auth_middleware.hpp"
#include "http/json_response.hpp"
#include "service/users/foreign_key_setting.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace tessaly {
namespace {

// Ends the whole process when no random bytes can be had, so a caller that gets control back holds
// an ID and has nothing to check.
std::string newDatabaseID() {
  auto id = randomHex(16);
  if (!id) {
    logf("failed to generate database ID: %v", id.error());
    std::exit(1);
  }
  return *id;
}

// The part after the last slash or backslash.
std::string databaseName(const std::string& localPath) {
  // Both separators count on every platform: "/data/a.db" and "C:\data\a.db" both give "a.db". A
  // path without either comes back whole, and one that ends in a separator gives an empty name.
  size_t cut = localPath.find_last_of("/\\");
  return cut == std::string::npos ? localPath : localPath.substr(cut + 1);
}

// Writes a complete array value, so the caller must have written its key just before. An empty
// list gives [] rather than leaving the key without a value.
void writeNames(json::JsonWriter& j, const std::vector<std::string>& names) {
  j.beginArray();
  for (const auto& name : names) j.string(name);
  j.endArray();
}

}  // namespace

// A null result means the error answer is already written, so the caller must return without
// writing another. An ID that fails the ownership check gets the same 404 as one with no open
// handle, so the answer doesn't tell which it was.
DatabaseManager::Handle DBHandler::getDB(http::Request& r, http::ResponseWriter& w) {
  std::string id = r.param("dbID");
  if (id.empty()) {
    response::Error(w, 400, "dbID is required", "DB_ID_REQUIRED");
    return nullptr;
  }
  if (!dbManager_->OwnedBy(id, r.user ? &*r.user : nullptr)) {
    response::Error(w, 404, "Database not found", "DB_NOT_FOUND");
    return nullptr;
  }
  // Ownership and the handle are looked up in two separate calls, so the handle still needs its
  // own null check.
  auto db = dbManager_->Get(id);
  if (!db) response::Error(w, 404, "Database not found", "DB_NOT_FOUND");
  return db;
}

Recording DBHandler::recording(const http::Request& r) const {
  // Without a change log, or without a user to record the change under, the caller gets a default
  // Recording.
  if (!changes_ || !r.user) return {};
  return Recording{changes_, r.user->ID, r.user->Name};
}

// On null the answer is already written, and `table` may be unset or hold a rejected name. Use it
// only together with a non-null handle.
DatabaseManager::Handle DBHandler::getTableDB(http::Request& r, http::ResponseWriter& w, std::string& table) {
  auto db = getDB(r, w);
  if (!db) return nullptr;
  table = r.param("tableName");
  if (table.empty()) {
    response::Error(w, 400, "tableName is required", "TABLE_REQUIRED");
    return nullptr;
  }
  // A std::string can carry a NUL, but code that takes a C string stops at it: "users", NUL, "x"
  // would be read there as "users", another table than the one asked for.
  if (table.find('\0') != std::string::npos) {
    response::Error(w, 400, "Invalid table name: it contains a NUL byte", "INVALID_TABLE_NAME");
    return nullptr;
  }
  return db;
}

// The checks run from cheap to costly: the shape of the given path, the path it resolves to for
// this user, then the open itself. The client learns the ID only from the 201 at the end, so each
// failure after the open has to close the database here.
void DBHandler::Open(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  auto given = decodePathBody(r, w);
  if (!given) return;
  const std::string& path = *given;
  if (auto shaped = checkPathShape(path); !shaped) {
    response::Error(w, 400, "Invalid path: " + shaped.error().message(), "INVALID_PATH");
    return;
  }
  std::string localPath = fileManager_->ResolvePath(path, user->ID);
  if (auto valid = fileManager_->ValidatePath(localPath, user->ID); !valid) {
    response::Error(w, 400, "Invalid path: " + valid.error().message(), "INVALID_PATH");
    return;
  }

  std::string id = newDatabaseID();
  // The callback checks the real path the manager hands it against this user's files, in addition
  // to the check of the resolved path above. It captures the file manager and the user ID by
  // value, so it doesn't lean on this function's locals.
  auto db = dbManager_->Open(id, localPath, [files = fileManager_, uid = user->ID](const std::string& real) {
    return files->ContainsRealPath(real, uid);
  });
  if (!db) {
    logf("Failed to open database %s: %v", localPath, db.error());
    // Answered with the same status and code as the two path checks above, so a client handles a
    // refused path in one way.
    if (db.error().is(ErrorKind::PathTraversal)) {
      response::Error(w, 400, "Invalid path: " + std::string(kErrPathTraversal), "INVALID_PATH");
      return;
    }
    // A path into a folder that is not there is the caller's to fix.
    std::error_code ec;
    // The error_code overload reports trouble through `ec` instead of throwing, and then returns
    // false. For "/a/b/c.db" the folder tested is "/a/b": if it is missing or can't be examined
    // the answer is 404, otherwise the 500 below.
    if (!std::filesystem::is_directory(std::filesystem::path(localPath).parent_path(), ec)) {
      response::Error(w, 404, "Failed to open database: no such folder", "NOT_FOUND");
      return;
    }
    response::Error(w, 500, "Failed to open database", "OPEN_FAILED");
    return;
  }
  // Listing the tables also proves that the file can be read as a database before the client is
  // told it is open.
  auto tables = DatabaseManager::ListTables(**db);
  if (!tables) {
    (void)dbManager_->Close(id);
    logf("Failed to list tables: %v", tables.error());
    // The cause tells a file locked by another program from a damaged one.
    answerFailure(w, tables.error(), 500, "Failed to read database", "READ_FAILED");
    return;
  }
  auto info = fileManager_->GetFileInfo(localPath);
  if (!info) {
    (void)dbManager_->Close(id);
    logf("Failed to stat database file: %v", info.error());
    response::Error(w, 500, "Failed to read database file info", "INFO_FAILED");
    return;
  }
  // Foreign keys as the user chose for this file, or as the file declares them.
  if (auto keys = applyForeignKeySetting(**db, *settings_, user->ID, path); !keys) {
    // A failure here is only logged: the database stays open and the request still succeeds.
    logf("Foreign key setting(%s): %v", localPath, keys.error());
  }
  // Remembered only after the listing and the stat have succeeded, so the failure exits above have
  // no record or history entry to take back.
  dbManager_->Remember(id, OpenedDB{localPath, path, user->ID});
  history_->Record(user->ID, path);

  response::JSON(w, 201, [&](json::JsonWriter& j) {
    j.beginObject().key("dbID").string(id).key("name").string(databaseName(localPath));
    j.key("size").integer(info->Size).key("tables");
    writeNames(j, *tables);
    j.endObject();
  });
}

void DBHandler::Close(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  std::string id = r.param("dbID");
  if (id.empty()) {
    response::Error(w, 400, "dbID is required", "DB_ID_REQUIRED");
    return;
  }
  // Another user's database is answered as if it didn't exist. An ID without a record goes on to
  // the manager, whose result decides the answer.
  if (auto db = dbManager_->Find(id); db && db->uid != user->ID) {
    response::Error(w, 404, "Database not found", "DB_NOT_FOUND");
    return;
  }
  if (auto closed = dbManager_->Close(id); !closed) {
    logf("Error closing database %s: %v", id, closed.error());
    response::Error(w, 500, "Failed to close database", "CLOSE_FAILED");
    return;
  }
  response::JSON(w, 200, [](json::JsonWriter& j) { j.beginObject().key("status").string("closed").endObject(); });
}

void DBHandler::Save(http::Request& r, http::ResponseWriter& w) {
  std::string id = r.param("dbID");
  if (id.empty()) {
    response::Error(w, 400, "dbID is required", "DB_ID_REQUIRED");
    return;
  }
  // The record supplies the path and the user ID for the save, so the request names only the
  // database and can't redirect the save to another file.
  auto owned = dbManager_->OwnedBy(id, r.user ? &*r.user : nullptr);
  if (!owned) {
    response::Error(w, 404, "Database not found", "DB_NOT_FOUND");
    return;
  }
  // A record can exist without an open handle, hence the second check. Its message differs, but
  // the code is the same DB_NOT_FOUND.
  auto db = dbManager_->Get(id);
  if (!db) {
    response::Error(w, 404, "Database connection not found", "DB_NOT_FOUND");
    return;
  }
  auto saved = fileManager_->SaveWithAtomic(*db, owned->webdavPath, owned->uid);
  if (!saved) {
    logf("Failed to save database %s: %v", id, saved.error());
    // The refusals say only what the user can act on; the status is the kind's.
    const Error& e = saved.error();
    std::pair<const char*, const char*> refusal =
        e.is(ErrorKind::ReadOnly)          ? std::pair{"Database file is read-only", "READ_ONLY"}
        : e.is(ErrorKind::SaveUnsupported) ? std::pair{"Database cannot be saved atomically", "SAVE_UNSUPPORTED"}
        : e.is(ErrorKind::PathTraversal)   ? std::pair{"Invalid save path", "INVALID_PATH"}
                                           : std::pair{"", ""};
    // An empty message marks a kind without a text of its own, which goes to answerFailure. The
    // test reads the first character, so a new entry above needs a message that is neither null
    // nor empty. ReadOnly, for example, skips this line and is answered with READ_ONLY and the
    // status statusFor gives its kind.
    if (*refusal.first == '\0') return answerFailure(w, e, 500, "Failed to save database", "SAVE_FAILED");
    response::Error(w, statusFor(e.kind(), 500), refusal.first, refusal.second);
    return;
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("Success").boolean(saved->Success).key("Path").string(saved->Path);
    j.key("Size").integer(saved->Size).endObject();
  });
}

void DBHandler::Info(http::Request& r, http::ResponseWriter& w) {
  std::string id = r.param("dbID");
  if (id.empty()) {
    response::Error(w, 400, "dbID is required", "DB_ID_REQUIRED");
    return;
  }
  auto owned = dbManager_->OwnedBy(id, r.user ? &*r.user : nullptr);
  // One null check then covers both cases, a database that isn't the caller's and one with no open
  // handle.
  auto db = owned ? dbManager_->Get(id) : nullptr;
  if (!db) {
    response::Error(w, 404, "Database not found", "DB_NOT_FOUND");
    return;
  }
  auto tables = DatabaseManager::ListTables(*db);
  if (!tables) {
    logf("Failed to list tables for info: %v", tables.error());
    answerFailure(w, tables.error(), 500, "Failed to read database", "READ_FAILED");
    return;
  }
  // Unlike in Open, a failed stat is no error here: modTime and size are left out and the rest is
  // still sent, so clients must treat both as optional.
  auto info = fileManager_->GetFileInfo(owned->localPath);
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("dbID").string(id);
    if (info) j.key("modTime").time(DateTime::fromSystemClock(info->ModTime));
    j.key("name").string(databaseName(owned->localPath)).key("path").string(owned->localPath);
    if (info) j.key("size").integer(info->Size);
    // Worked out from the path, not from `info`, so it is written even when the stat failed.
    j.key("sizeCategory").string(DatabaseManager::EvaluateFileSize(owned->localPath)).key("tables");
    writeNames(j, *tables);
    j.endObject();
  });
}

}  // namespace tessaly
