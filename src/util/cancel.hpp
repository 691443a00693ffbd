// A cancellable scope with an optional deadline, nested in a parent scope:
// it is done when cancelled, when its deadline passes, when its parent is
// done, or when its probe (typically "the client closed the connection")
// says so. Checking is cheap; the probe is consulted at most every few
// milliseconds. cancel() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tessaly {

class CancelScope {
 public:
  using Clock = std::chrono::steady_clock;

  CancelScope() = default;
  explicit CancelScope(const CancelScope* parent, std::optional<Clock::time_point> deadline = std::nullopt,
                       std::function<bool()> probe = nullptr)
      : parent_(parent), deadline_(deadline), probe_(std::move(probe)) {}
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool done() const;
  // "context canceled" or "context deadline exceeded" once done; "" before.
  std::string reason() const;

 private:
  const CancelScope* parent_ = nullptr;
  std::optional<Clock::time_point> deadline_;
  std::function<bool()> probe_;
  mutable std::atomic<bool> cancelled_{false};  // also set by done() when the probe fires
  mutable std::atomic<bool> expired_{false};
  mutable std::atomic<int64_t> nextProbe_{0};
};

// now + seconds, saturating instead of overflowing for huge values.
CancelScope::Clock::time_point deadlineAfter(std::chrono::seconds seconds);

}  // namespace tessaly
