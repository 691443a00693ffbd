// How long one request may wait, in total, for locks that other programs
// (or other connections of ours) hold on a database file.
//
// Without a budget every statement that meets a lock would wait the full
// time again, so a request running four statements against a file another
// program keeps locked would answer only after four waits. A budget lives
// on the stack of the thread serving the request; the SQLite layer's busy
// handler draws on the thread's current budget. Not shared between threads:
// work handed to another thread installs a budget of its own there.
#pragma once

#include <chrono>

namespace tessaly {

class LockWaitBudget {
 public:
  // The wait one request is allowed for locks held elsewhere.
  static constexpr std::chrono::milliseconds kPerRequest{5000};

  // Becomes this thread's budget until destroyed (then the one before it is again).
  explicit LockWaitBudget(std::chrono::nanoseconds total = kPerRequest);
  ~LockWaitBudget();
  LockWaitBudget(const LockWaitBudget&) = delete;
  LockWaitBudget& operator=(const LockWaitBudget&) = delete;

  // This thread's budget; null when none is installed.
  static LockWaitBudget* current();

  std::chrono::nanoseconds remaining() const { return remaining_; }
  void spend(std::chrono::nanoseconds waited) {
    remaining_ = waited >= remaining_ ? std::chrono::nanoseconds::zero() : remaining_ - waited;
  }

 private:
  std::chrono::nanoseconds remaining_;
  LockWaitBudget* previous_;
};

}  // namespace tessaly
