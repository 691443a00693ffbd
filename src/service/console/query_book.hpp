// Each user's SQL console history and saved queries.
//
// One JSON file per user, "<settings dir>/queries/<userID>.json", beside the
// user's settings file and under the same naming rules (a user ID that names
// no settings file keeps its book in memory only). Files are replaced
// atomically: written to a temporary file in the same folder, flushed to
// disk, then renamed over the old one, so a crash leaves the old book or the
// new one, never a torn file.
//
// The book in memory is the authority once loaded: answers read it, changes
// apply to it at once. Saved-query changes are written before their call
// returns; history entries are written by a background writer, so recording
// a run never waits for the disk. A write that fails keeps the book in
// memory (it is written again with the next change) and is logged, never
// dropped silently. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "json/writer.hpp"
#include "service/users/settings_manager.hpp"
#include "util/error.hpp"

namespace tessaly {

// One run of the SQL console. JSON members in this order: "sql", "path",
// "at", "duration_ms", then "rows" (a query), "affected" (a command) and
// "error" (a failed run), each only when it applies.
struct QueryRun {
  std::string sql;   // the statement as run (trimmed)
  std::string path;  // the database path as the client gave it when opening
  int64_t at = 0;    // milliseconds since 1970-01-01 UTC
  int64_t durationMs = 0;
  std::optional<int64_t> rows;      // rows returned by a query
  std::optional<int64_t> affected;  // rows changed by a command
  std::string error;                // the failure's message; empty on success

  bool operator==(const QueryRun&) const = default;
};

// A named statement. JSON members in this order: "id", "name", "sql",
// "createdAt", "updatedAt", then "chart" when one is kept.
struct SavedQuery {
  std::string id;
  std::string name;
  std::string sql;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
  // The chart drawn of the query's result, as the client gave it: a JSON
  // object's compact text, "" for none. Stored and returned, never read.
  std::string chart;

  bool operator==(const SavedQuery&) const = default;
};

struct QueryBookRecord {
  std::vector<QueryRun> history;  // newest first, one entry per statement text
  std::vector<SavedQuery> saved;  // in order of creation
};

void writeQueryRun(json::JsonWriter& j, const QueryRun& run);
void writeSavedQuery(json::JsonWriter& j, const SavedQuery& saved);
std::string encodeQueryBook(const QueryBookRecord& book);
[[nodiscard]] Result<QueryBookRecord> decodeQueryBook(std::string_view text);

// The history change: `run` goes to the front, an older entry with the same
// statement text goes away, and the list is cut to `cap` entries.
void recordQueryRun(std::vector<QueryRun>& history, QueryRun run, size_t cap);

class QueryBook {
 public:
  static constexpr size_t kMaxHistory = 500;
  static constexpr size_t kMaxNameLength = 200;
  static constexpr size_t kMaxChartLength = 2048;

  explicit QueryBook(const SettingsManager& settings);
  ~QueryBook();  // writes what is pending, then stops the writer
  QueryBook(const QueryBook&) = delete;
  QueryBook& operator=(const QueryBook&) = delete;

  // The book's file for `userID`, or "" when the ID names no file.
  std::string bookPath(const std::string& userID) const;

  void record(const std::string& userID, QueryRun run);
  // Newest first; `search` (when not empty) keeps entries whose statement
  // holds it, ignoring ASCII letter case; at most `limit` entries.
  std::vector<QueryRun> history(const std::string& userID, std::string_view search, size_t limit);
  void clearHistory(const std::string& userID);

  std::vector<SavedQuery> saved(const std::string& userID);
  // InvalidInput for a blank name or statement, a name over kMaxNameLength
  // bytes, or a chart over kMaxChartLength; Constraint when the user has a
  // query of that name (compared after trimming, ignoring ASCII letter case).
  // `chart` is a JSON object's text (the caller checked it) or "".
  Result<SavedQuery> save(const std::string& userID, const std::string& name, const std::string& sql,
                          const std::string& chart = "");
  // Changes the name, the statement and/or the chart ("" removes it); NotFound
  // for an unknown ID, and the errors of save.
  Result<SavedQuery> update(const std::string& userID, const std::string& id, const std::optional<std::string>& name,
                            const std::optional<std::string>& sql,
                            const std::optional<std::string>& chart = std::nullopt);
  Status remove(const std::string& userID, const std::string& id);

  // Waits until every change made so far is on disk (or has failed to be).
  void flush();

 private:
  QueryBookRecord& bookLocked(const std::string& userID);
  void writeNow(const std::string& userID);
  void writerLoop();

  const SettingsManager& settings_;
  std::mutex mu_;  // the books and the writer's queue
  std::unordered_map<std::string, QueryBookRecord> books_;
  std::set<std::string> dirty_;
  uint64_t changes_ = 0, written_ = 0;  // change counter and the last one on disk
  bool stopping_ = false;
  std::condition_variable wake_, idle_;
  std::mutex fileMu_;  // one write of a book file at a time
  std::thread writer_;
};

}  // namespace tessaly
