/*
 * Interrupts the statements of a request soon after its scope is done: callers hand over
 * interrupters, the first one starts a polling thread, and mu_ guards the list and flags shared
 * with it.
 */
#include "service/query_watch.hpp"

#include <chrono>

namespace tessaly {

void QueryWatch::watch(const std::shared_ptr<sqlite::Interrupter>& interrupter) {
  if (!interrupter) return;
  if (scope_.done()) {
    interrupter->interrupt();
    return;
  }
  std::lock_guard lock(mu_);
  // The thread ends after firing but stays joinable, so no second one is started; an interrupter
  // that arrives later is interrupted here instead.
  if (fired_) {
    interrupter->interrupt();
    return;
  }
  // Leases that ended are dropped here, so a long request keeps few.
  std::erase_if(watched_, [](const auto& i) { return i.use_count() == 1; });
  watched_.push_back(interrupter);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void QueryWatch::run() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return finished_; })) {
    if (scope_.done()) {
      fired_ = true;
      for (const auto& i : watched_) i->interrupt();
      return;
    }
  }
}

QueryWatch::~QueryWatch() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessaly
