// One run of the SQL console, executed on a thread of its own so that the
// answer never waits past the time limit: the request thread watches the
// run (deadline, cancel, client gone) and interrupts it; should a single
// engine call ignore the interrupt, the request is answered at the limit
// plus a small margin anyway, and the run keeps its connection (and, for a
// command, the file's write gate) until its statement has really ended, so
// the connection is never reused while a statement on it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "service/sqlite/interrupter.hpp"
#include "util/cancel.hpp"

namespace tessaly {

// What a run answers: a status and its encoded JSON document, with what the
// user's query history keeps of it.
struct ConsoleAnswer {
  int status = 200;
  std::string body;
  std::optional<int64_t> rows;      // rows a query returned
  std::optional<int64_t> affected;  // rows a command changed
  int64_t durationMs = 0;
  std::string error;         // the message of a failed run
  bool unconfirmed = false;  // a command that waits for its confirmation, not run
};

class ConsoleRun {
 public:
  explicit ConsoleRun(CancelScope::Clock::time_point deadline) : scope_(nullptr, deadline) {}

  // Cancelled, past its deadline, or stopped by the request thread.
  bool stopped() const { return scope_.done(); }
  void stop();
  // The lease whose statements stop() interrupts; a stop that came first
  // interrupts it at once.
  void attach(const std::shared_ptr<sqlite::Interrupter>& interrupter);

  // Called once by the running thread.
  void finish(ConsoleAnswer answer);
  // Waits for the answer while watching the run: stops it once its deadline
  // passes, it is cancelled or `clientGone` says so, and gives up `margin`
  // after the deadline or the stop. nullopt: no answer (the client left, or
  // the run ignored its interrupt for `margin`; it goes on until it ends).
  std::optional<ConsoleAnswer> await(const std::function<bool()>& clientGone, std::chrono::milliseconds margin);

 private:
  CancelScope scope_;
  std::mutex mu_;
  std::condition_variable done_;
  std::shared_ptr<sqlite::Interrupter> interrupter_;
  std::optional<ConsoleAnswer> answer_;
};

// The runs in progress per database ID, for the cancel endpoint. Each run
// has its own entry: a finished run removes only itself, and a cancel stops
// every run of the database. Thread-safe.
class ConsoleRuns {
 public:
  uint64_t add(const std::string& id, std::shared_ptr<ConsoleRun> run);
  void remove(const std::string& id, uint64_t token);
  // Stops every run of `id`; the number stopped.
  size_t stopAll(const std::string& id);

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<std::string, std::map<uint64_t, std::shared_ptr<ConsoleRun>>> runs_;
};

}  // namespace tessaly
