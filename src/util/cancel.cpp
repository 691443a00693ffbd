/*
 * Tests a scope's own flags first, then its deadline, its parent and last its probe. A passed
 * deadline or a firing probe is latched in a flag, so later calls return at once. The parent is
 * held by bare pointer and must outlive the scope.
 */
#include "util/cancel.hpp"

namespace tessaly {
namespace {
constexpr int64_t kProbeEveryNs = 5'000'000;  // the probe may cost a system call
}

bool CancelScope::done() const {
  if (cancelled_.load(std::memory_order_relaxed) || expired_.load(std::memory_order_relaxed)) return true;
  auto now = Clock::now();
  if (deadline_ && now >= *deadline_) {
    expired_.store(true, std::memory_order_relaxed);
    return true;
  }
  if (parent_ && parent_->done()) return true;
  if (probe_) {
    int64_t nowNs = now.time_since_epoch().count();
    if (nowNs >= nextProbe_.load(std::memory_order_relaxed)) {
      // Stored before the probe runs, so threads that arrive within the interval skip it.
      nextProbe_.store(nowNs + kProbeEveryNs, std::memory_order_relaxed);
      if (probe_()) {
        cancelled_.store(true, std::memory_order_relaxed);
        return true;
      }
    }
  }
  return false;
}

std::string CancelScope::reason() const {
  if (!done()) return "";
  if (expired_.load(std::memory_order_relaxed)) return "context deadline exceeded";
  if (parent_ && parent_->done()) return parent_->reason();
  return "context canceled";
}

CancelScope::Clock::time_point deadlineAfter(std::chrono::seconds seconds) {
  auto now = CancelScope::Clock::now();
  // Compared in whole seconds, because converting a huge `seconds` to finer clock ticks could
  // itself overflow.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(CancelScope::Clock::time_point::max() - now);
  if (seconds >= room) return CancelScope::Clock::time_point::max();
  return now + seconds;
}

}  // namespace tessaly
