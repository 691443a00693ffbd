/*
 * Keeps one settings record per user as a JSON file, with a map in memory for records that could
 * not be written. Load, Save and RecordAndSave take the lock and leave the work to loadLocked and
 * saveLocked, which expect it to be held. The encoders and decodeUserSettings must agree on member
 * names and kinds, because loading passes over a record that does not decode as a whole.
 * moveLegacyState is separate and works on folders only.
 */
#include "service/users/settings_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace tessaly {
namespace {

Error badKind(std::string_view member, std::string_view want) {
  return Error(ErrorKind::InvalidInput,
               "json: cannot unmarshal into field " + std::string(member) + " of type " + std::string(want));
}

// A null entry decodes to a default one instead of failing. An error here makes decodeUserSettings
// reject the whole record.
Result<HistoryEntry> decodeEntry(const boost::json::value& value) {
  HistoryEntry entry;
  if (value.is_null()) return entry;
  if (!value.is_object()) return std::unexpected(badKind("history", "HistoryEntry"));
  const auto& obj = value.get_object();
  if (auto st = json::readStringMember(obj, "path", entry.path); !st) return std::unexpected(st.error());
  if (auto st = json::readStringMember(obj, "name", entry.name); !st) return std::unexpected(st.error());
  if (const auto* at = json::findMember(obj, "openedAt"); at && !at->is_null()) {
    if (at->is_int64()) {
      entry.openedAt = at->get_int64();
    } else if (at->is_uint64() && at->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      // Boost.JSON's parser uses uint64 only for numbers above INT64_MAX, so this serves values
      // built in code. 9223372036854775808 is one too large and ends in the error below.
      entry.openedAt = static_cast<int64_t>(at->get_uint64());
    } else {
      // Fractions, exponent forms, text, out-of-range numbers: not an int64.
      return std::unexpected(badKind("openedAt", "int64"));
    }
  }
  return entry;
}

void writeHistory(json::JsonWriter& w, const std::vector<HistoryEntry>& history) {
  w.beginArray();
  for (const auto& e : history) {
    w.beginObject().key("path").string(e.path).key("name").string(e.name);
    w.key("openedAt").integer(e.openedAt).endObject();
  }
  w.endArray();
}

// Empty members are left out: a record holding only the theme "dark" has that one member in its
// JSON.
std::string encodeSettings(const UserSettings& s, int indent, bool withForeignKeys) {
  std::string out;
  json::JsonWriter w(out, indent);
  w.beginObject();
  if (withForeignKeys && !s.foreignKeys.empty()) {
    w.key("foreignKeys").beginObject();
    for (const auto& [path, on] : s.foreignKeys) w.key(path).boolean(on);
    w.endObject();
  }
  if (!s.history.empty()) writeHistory(w.key("history"), s.history);
  if (!s.locale.empty()) w.key("locale").string(s.locale);
  if (!s.theme.empty()) w.key("theme").string(s.theme);
  w.endObject();
  return out;
}

}  // namespace

std::string encodeHistory(const std::vector<HistoryEntry>& history) {
  std::string out;
  json::JsonWriter w(out);
  writeHistory(w, history);
  return out;
}

// Leaves out foreignKeys. The indented form below, which goes to the file, includes them, since
// loadLocked has to get them back.
std::string encodeUserSettings(const UserSettings& s) { return encodeSettings(s, 0, false); }

std::string encodeUserSettingsIndented(const UserSettings& s) { return encodeSettings(s, 2, true); }

// The first member of a wrong kind rejects the record. An absent or null member keeps its default,
// and unknown members are ignored.
Result<UserSettings> decodeUserSettings(const boost::json::value& value) {
  UserSettings s;
  if (value.is_null()) return s;
  if (!value.is_object()) return fail(ErrorKind::InvalidInput, "json: cannot unmarshal into a UserSettings record");
  const auto& obj = value.get_object();
  if (auto st = json::readStringMember(obj, "locale", s.locale); !st) return std::unexpected(st.error());
  if (auto st = json::readStringMember(obj, "theme", s.theme); !st) return std::unexpected(st.error());
  if (const auto* history = json::findMember(obj, "history"); history && !history->is_null()) {
    if (!history->is_array()) return std::unexpected(badKind("history", "[]HistoryEntry"));
    for (const auto& item : history->get_array()) {
      auto entry = decodeEntry(item);
      if (!entry) return std::unexpected(entry.error());
      s.history.push_back(std::move(*entry));
    }
  }
  // Exact member name: the paths inside are the user's own, case and all.
  if (auto it = obj.find("foreignKeys"); it != obj.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return std::unexpected(badKind("foreignKeys", "map[string]bool"));
    for (const auto& [path, on] : it->value().get_object()) {
      if (!on.is_bool()) return std::unexpected(badKind("foreignKeys", "map[string]bool"));
      s.foreignKeys[std::string(path)] = on.get_bool();
    }
  }
  return s;
}

// Acts only when `legacy` is a folder and `target` does not exist yet, so a call after a
// successful move does nothing. When a step fails, it logs that and leaves the state in the old
// place.
void moveLegacyState(const std::string& legacy, const std::string& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(legacy, ec) || fs::exists(target, ec)) return;
  // Moving /srv/state to /srv/state/app would put a folder inside itself, which rename() cannot
  // do.
  if (fs::equivalent(legacy, fs::path(target).parent_path(), ec)) return;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) {
    logf("State: cannot create %s: %s; the state stays in %s", fs::path(target).parent_path().string(), ec.message(),
         legacy);
    return;
  }
  // rename() works only within one file system; across two it fails, and no copy is tried.
  if (::rename(legacy.c_str(), target.c_str()) != 0) {
    logf("State: cannot move %s to %s: %s", legacy, target, std::strerror(errno));
    return;
  }
  // Mode 0700: the folder holds every user's settings, queries and snapshots.
  ::chmod(target.c_str(), 0700);
  logf("State: moved %s to %s, out of reach of any user's folder", legacy, target);
}

SettingsManager::SettingsManager(const Platform& platform, std::string fallbackDir)
    : platform_(platform), fallbackDir_(std::move(fallbackDir)) {}

std::string SettingsManager::settingsDir() const {
  return platform_.present() ? platform_.settingsDir() : fallbackDir_;
}

// The ID becomes a file name: u1 maps to u1.json. A slash would lead into another folder and a NUL
// would cut the path short in system calls, so such IDs get no file.
std::string SettingsManager::settingsPath(std::string_view userID) const {
  if (userID.empty() || userID.find('/') != std::string_view::npos || userID.find('\0') != std::string_view::npos)
    return "";
  return settingsDir() + "/" + std::string(userID) + ".json";
}

// The caller holds mu_, shared or exclusive. The file wins over inMemory_; when it is missing,
// malformed or does not decode, the copy in memory is used, and without one the defaults. Callers
// get no sign of which it was.
UserSettings SettingsManager::loadLocked(const std::string& userID) const {
  if (std::string path = settingsPath(userID); !path.empty()) {
    std::string text;
    if (readWhole(path, text)) {
      boost::json::parse_options options;
      // File paths are bytes and need not be valid UTF-8. With strict parsing, one such path would
      // make the whole record unreadable.
      options.allow_invalid_utf8 = true;
      boost::system::error_code ec;
      boost::json::value value = boost::json::parse(text, ec, {}, options);
      if (!ec) {
        if (auto decoded = decodeUserSettings(value)) return std::move(*decoded);
      }
    }
  }
  auto it = inMemory_.find(userID);
  return it == inMemory_.end() ? UserSettings{} : it->second;
}

// Needs the exclusive lock, because it may change inMemory_. An ID that has no file is treated
// like a failed write.
void SettingsManager::saveLocked(const std::string& userID, const UserSettings& settings) {
  std::string path = settingsPath(userID);
  bool written = false;
  if (!path.empty()) {
    // Replaced in one step: a crash leaves the old record or the new one, never half of it.
    written = writeFileAtomic(path, encodeUserSettingsIndented(settings)).has_value();
  }
  // A successful write leaves inMemory_ alone: an older record there is used
  // again only if the file later becomes unreadable.
  if (!written) inMemory_[userID] = settings;
}

UserSettings SettingsManager::Load(const std::string& userID) const {
  std::shared_lock lock(mu_);
  return loadLocked(userID);
}

// Replaces the whole record, including changes another thread made since the caller loaded it. Use
// RecordAndSave to change a part.
void SettingsManager::Save(const std::string& userID, const UserSettings& settings) {
  std::unique_lock lock(mu_);
  saveLocked(userID, settings);
}

// One exclusive lock covers reading, changing and saving, so threads that change different members
// do not undo each other. `change` must not call this manager: a thread cannot lock mu_ twice.
void SettingsManager::RecordAndSave(const std::string& userID, const std::function<void(UserSettings&)>& change) {
  std::unique_lock lock(mu_);
  UserSettings settings = loadLocked(userID);
  change(settings);
  saveLocked(userID, settings);
}

// An empty member of `given` means unchanged: with only the theme set, locale and history stay. So
// this cannot clear a member, and it does not take over given.foreignKeys.
void SettingsManager::UpdateSettings(const std::string& userID, const UserSettings& given) {
  RecordAndSave(userID, [&](UserSettings& stored) {
    if (!given.locale.empty()) stored.locale = given.locale;
    if (!given.theme.empty()) stored.theme = given.theme;
    if (!given.history.empty()) stored.history = given.history;
  });
}

}  // namespace tessaly
