/*
 * Keeps a user's recently opened paths, newest first. Record makes its change inside
 * RecordAndSave, so two files opened at the same time both end up in the list.
 */
#include "service/users/history_manager.hpp"

#include <chrono>

namespace tessaly {

void recordHistoryEntry(std::vector<HistoryEntry>& history, const std::string& path, int64_t openedAtMs) {
  size_t slash = path.rfind('/');
  HistoryEntry entry{path, slash == std::string::npos ? path : path.substr(slash + 1), openedAtMs};
  std::vector<HistoryEntry> next;
  next.reserve(HistoryManager::kMaxEntries);
  next.push_back(std::move(entry));
  for (auto& old : history) {
    // With 20 stored entries and a new path, the new one and the first 19 stay.
    if (next.size() == HistoryManager::kMaxEntries) break;
    if (old.path != path) next.push_back(std::move(old));
  }
  history = std::move(next);
}

void HistoryManager::Record(const std::string& userID, const std::string& path) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  settings_.RecordAndSave(userID, [&](UserSettings& s) { recordHistoryEntry(s.history, path, now.count()); });
}

}  // namespace tessaly
