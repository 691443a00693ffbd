// Orders the changes this process makes to one database file.
//
// Every change (a row edit, a console command, the save) holds the file's
// gate while it runs, so two changes of ours never meet in SQLite's locks
// (where one of them would fail at once to avoid a deadlock) and a save
// never overlaps a change. Reads never take the gate. Two paths that name one
// file (links, "a/../b", two database IDs) share one gate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "util/error.hpp"

namespace tessaly::sqlite {

class WriteGate : public std::enable_shared_from_this<WriteGate> {
 public:
  using Clock = std::chrono::steady_clock;

  // Held while a change runs; releases the gate when destroyed. Move-only.
  class Hold {
   public:
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept = delete;
    ~Hold();

   private:
    friend class WriteGate;
    explicit Hold(std::shared_ptr<WriteGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<WriteGate> gate_;  // null once moved from
  };

  // The gate of the file at `path`, shared with every other caller naming
  // the same file. Thread-safe.
  static std::shared_ptr<WriteGate> forFile(const std::string& path);

  // Waits until no other change of this file runs, at most until `deadline`,
  // and gives up early once `stop` (may be null) returns true. Errors:
  // ErrorKind::Busy "database is busy: another change of this file is still
  // running" after the deadline; ErrorKind::Interrupted "interrupted" on stop.
  [[nodiscard]] Result<Hold> enter(Clock::time_point deadline, const std::function<bool()>& stop = nullptr);

  // For a clean stop: from now on every enter() fails (ErrorKind::Busy
  // "the server is stopping"); then waits until no gate of any file is held,
  // at most until `deadline`. False when changes were still running then.
  static bool closeAllAndWait(Clock::time_point deadline);

  // Counts the holds begun and ended on this file: a change of ours runs
  // between two values, so anything read under one value may be kept until
  // the value moves.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  WriteGate() = default;
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

 private:
  void leave();

  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;  // guarded by mu_
  std::atomic<uint64_t> generation_{0};
};

}  // namespace tessaly::sqlite
