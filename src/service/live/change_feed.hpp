// Tells open screens that their file changed.
//
// One feed per database file (however many database IDs and screens follow
// it), with one watcher thread that runs only while someone listens. Every
// kPollInterval it takes the file's change stamp (this server's write gate
// and the engine's data_version, which moves with any commit by any
// connection or program, rollback journal and WAL alike); when it moved it
// publishes one notice, so a burst of commits becomes a few notices a second.
// A notice says what is known: the tables that changes of this server touched
// (from the change log), or that another program changed the file (tables
// unknown), and whether the schema changed. Another program's change is also
// kept in the change history, so the history has no silent gaps while the
// file is followed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/history/change_log.hpp"
#include "service/sqlite/database.hpp"

namespace tessaly {

struct ChangeNotice {
  uint64_t seq = 0;                 // increases by one per notice of this feed
  std::vector<std::string> tables;  // touched by this server's changes (may be empty)
  bool outside = false;             // another program changed the file: any table may have changed
  bool schema = false;              // the schema changed
  int64_t at = 0;                   // milliseconds since 1970-01-01 UTC
};

class ChangeFeed {
 public:
  static constexpr auto kPollInterval = std::chrono::milliseconds(200);
  // Notices kept for listeners that fall behind or come back; older ones
  // are summed up as "refresh everything".
  static constexpr size_t kKept = 64;
  // Another program's changes are kept in the change history as one record
  // per this many milliseconds at most (kind "outside", never undoable).
  static constexpr int64_t kOutsideRecordEvery = 60'000;

  // The feed of the file `db` has open, shared by every caller that asks for
  // the same file. `log` (may be null) names the tables of this server's changes.
  static std::shared_ptr<ChangeFeed> of(const std::shared_ptr<sqlite::Database>& db, std::shared_ptr<ChangeLog> log);

  ~ChangeFeed();
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // The sequence number of the newest notice (0 before the first).
  uint64_t latest();

  // What happened after notice `after`: the notices since then merged into
  // one (tables united, outside and schema or-ed; a listener further behind
  // than kKept gets outside = true), once there is something newer. Waits
  // until `deadline`, or until `stop` (asked once a second) says to give
  // up: nullopt then.
  std::optional<ChangeNotice> next(uint64_t after, std::chrono::steady_clock::time_point deadline,
                                   const std::function<bool()>& stop);

  // Runs one look at the file now (tests; the watcher does this on its own).
  void pollNow();

  // While a Listening is alive, the feed's watcher runs.
  class Listening {
   public:
    explicit Listening(std::shared_ptr<ChangeFeed> feed);
    ~Listening();
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

   private:
    std::shared_ptr<ChangeFeed> feed_;
  };

  struct PrivateTag {};
  ChangeFeed(PrivateTag, std::weak_ptr<sqlite::Database> db, std::string fileKey, std::shared_ptr<ChangeLog> log);

 private:
  void watch();
  void publish(ChangeNotice notice);
  // Keeps "changed outside" in the file's change history.
  void noteOutsideChange();

  std::weak_ptr<sqlite::Database> db_;
  const std::string fileKey_;
  const std::shared_ptr<ChangeLog> log_;

  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::vector<ChangeNotice> kept_;  // the newest kKept, oldest first
  uint64_t seq_ = 0;
  int listeners_ = 0;
  bool stopping_ = false;
  std::thread watcher_;
  // What the last look saw.
  std::optional<sqlite::ChangeStamp> stamp_;
  int64_t schemaVersion_ = -1;
  int64_t lastChangeId_ = -1;
};

}  // namespace tessaly
