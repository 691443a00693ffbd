// The table of opened databases: what is remembered about each database ID
// from its open to its close, and the owner test every database endpoint
// applies. Shared by the database, query and export handlers; thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "session/user_info.hpp"

namespace tessaly {

struct OpenedDB {
  std::string localPath;   // the server path of the file
  std::string webdavPath;  // the path exactly as the client sent it when opening
  std::string uid;         // the ID of the user who opened it
};

class OpenedDatabases {
 public:
  void store(const std::string& id, OpenedDB db) {
    std::unique_lock lock(mu_);
    opened_.insert_or_assign(id, std::move(db));
  }
  std::optional<OpenedDB> find(const std::string& id) const {
    std::shared_lock lock(mu_);
    auto it = opened_.find(id);
    if (it == opened_.end()) return std::nullopt;
    return it->second;
  }
  void remove(const std::string& id) {
    std::unique_lock lock(mu_);
    opened_.erase(id);
  }
  // The database was opened by `user`. A request without a user never passes.
  std::optional<OpenedDB> ownedBy(const std::string& id, const UserInfo* user) const {
    if (!user) return std::nullopt;
    auto db = find(id);
    if (!db || db->uid != user->ID) return std::nullopt;
    return db;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, OpenedDB> opened_;
};

}  // namespace tessaly
