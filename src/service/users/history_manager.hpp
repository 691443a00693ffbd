// The recently opened databases of each user, kept in their settings.
#pragma once

#include <string>

#include "service/users/settings_manager.hpp"

namespace tessaly {

class HistoryManager {
 public:
  static constexpr size_t kMaxEntries = 20;

  explicit HistoryManager(SettingsManager& settings) : settings_(settings) {}

  // Puts `path` at the front of the user's history with the current time,
  // dropping an older entry of the same path (exact comparison) and anything
  // past kMaxEntries. Reports nothing: a failed write is absorbed by
  // SettingsManager's in-memory fallback.
  void Record(const std::string& userID, const std::string& path);

 private:
  SettingsManager& settings_;
};

// The history change itself, for a given time: a pure function of its inputs.
void recordHistoryEntry(std::vector<HistoryEntry>& history, const std::string& path, int64_t openedAtMs);

}  // namespace tessaly
