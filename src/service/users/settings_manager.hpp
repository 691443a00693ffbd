// Per-user settings (interface language, colour theme, recently opened
// databases), one JSON file per user with an in-memory fallback.
//
// The settings directory is the platform's settings folder while the
// platform is present (tested at every access), else `fallbackDir` (the
// server's state folder, see StateDirOf in config/config.hpp). The file is
// "<dir>/<userID>.json". A user ID that is empty or holds "/" names no file:
// that user's settings live in memory only.
//
// Nothing here reports failure: an unreadable file reads as the in-memory
// record (or an empty one), and a record that cannot be written is kept in
// memory for the life of the process. All members are thread-safe; one
// reader-writer lock covers all users, with file access inside it.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.hpp"
#include "util/error.hpp"

namespace tessaly {

// JSON members in this order: "path", "name", "openedAt".
struct HistoryEntry {
  std::string path;      // the database path as the client gave it when opening
  std::string name;      // the part of path after its last "/"
  int64_t openedAt = 0;  // milliseconds since 1970-01-01 UTC

  bool operator==(const HistoryEntry&) const = default;
};

// JSON members in this order, each left out when empty: "foreignKeys" (in
// the file only), "history", "locale", "theme".
struct UserSettings {
  std::vector<HistoryEntry> history;  // newest first
  std::string locale;
  std::string theme;
  // Whether foreign keys are enforced, by database path as the client gave
  // it; a path not listed follows the file (foreign_key_setting.hpp).
  std::map<std::string, bool> foreignKeys;

  bool operator==(const UserSettings&) const = default;
};

// Compact JSON for the API answers ({} for an empty record; without "foreignKeys",
// which the database endpoints report).
std::string encodeUserSettings(const UserSettings& settings);
// The history as a compact JSON array; [] when empty.
std::string encodeHistory(const std::vector<HistoryEntry>& history);
// The settings file's form: two-space indentation, ": " after keys, no final line feed.
std::string encodeUserSettingsIndented(const UserSettings& settings);

// Reads a record from a decoded JSON value. Member names match regardless of
// letter case, unknown members are ignored, null reads as empty; a member of
// the wrong kind (e.g. "theme" as a number, "openedAt" as text or a
// fraction) is an ErrorKind::InvalidInput error.
[[nodiscard]] Result<UserSettings> decodeUserSettings(const boost::json::value& value);

// The settings folder of earlier versions, below the working directory: inside
// the data directory in the usual layouts, where a user ID could name it.
inline constexpr const char* kLegacyStateDir = "./data/settings";

// Moves the state folder of earlier versions (`legacy`) to `target` when
// `target` does not exist yet; logs what it did or why it could not.
void moveLegacyState(const std::string& legacy, const std::string& target);

class SettingsManager {
 public:
  explicit SettingsManager(const Platform& platform = Platform::current(), std::string fallbackDir = kLegacyStateDir);
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  // The folder of the settings files (see the top of this file).
  std::string settingsDir() const;
  // The settings file of `userID`, or "" when the ID names no file.
  std::string settingsPath(std::string_view userID) const;

  // A copy of the user's record: the file when it reads and decodes, else
  // the in-memory record, else an empty one.
  UserSettings Load(const std::string& userID) const;

  // Stores `settings` as the user's whole record: the file, or memory when
  // the file cannot be written.
  void Save(const std::string& userID, const UserSettings& settings);

  // Loads, applies `change` and saves, holding the write lock throughout so
  // that concurrent changes never lose each other.
  void RecordAndSave(const std::string& userID, const std::function<void(UserSettings&)>& change);

  // The PUT update: each of locale, theme and history that `given` holds
  // non-empty replaces the stored one; the others stay.
  void UpdateSettings(const std::string& userID, const UserSettings& given);

 private:
  UserSettings loadLocked(const std::string& userID) const;
  void saveLocked(const std::string& userID, const UserSettings& settings);

  const Platform platform_;  // a copy: its presence is tested at every access
  const std::string fallbackDir_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, UserSettings> inMemory_;  // records whose file failed to be written
};

}  // namespace tessaly
