// Stopping the statements of one lease from another thread (time limits,
// cancel requests, a client that went away).
//
// Each Lease has its own Interrupter. interrupt() may be called from any
// thread at any time, also after the lease has ended: it then does nothing,
// so a late cancel never reaches an unrelated operation that borrowed the
// same connection afterwards. Once interrupted, a lease stays interrupted:
// every statement it runs afterwards fails with ErrorKind::Interrupted and
// the message "interrupted". (sqlite3_interrupt alone would not do: the
// engine forgets an interrupt that arrives between two statements.)
#pragma once

#include <atomic>
#include <mutex>

struct sqlite3;

namespace tessaly::sqlite {

class Interrupter {
 public:
  Interrupter() = default;
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

  void interrupt();
  bool interrupted() const { return flag_.load(std::memory_order_relaxed); }

 private:
  friend class Lease;
  void arm(sqlite3* db);
  void disarm();

  std::atomic<bool> flag_{false};
  std::mutex mu_;          // keeps disarm() from finishing while interrupt() uses db_
  sqlite3* db_ = nullptr;  // the leased connection, null once the lease ended
};

}  // namespace tessaly::sqlite
