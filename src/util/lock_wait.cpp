/*
 * Keeps each thread's current budget in a thread-local pointer; each budget remembers the one it
 * replaced, so nested budgets must end in reverse order.
 */
#include "util/lock_wait.hpp"

namespace tessaly {
namespace {

thread_local LockWaitBudget* currentBudget = nullptr;

}  // namespace

LockWaitBudget::LockWaitBudget(std::chrono::nanoseconds total) : remaining_(total), previous_(currentBudget) {
  currentBudget = this;
}

LockWaitBudget::~LockWaitBudget() { currentBudget = previous_; }

LockWaitBudget* LockWaitBudget::current() { return currentBudget; }

}  // namespace tessaly
