/*
 * Passes one answer from the running thread to the request thread and carries stop requests the
 * other way. The running thread calls attach, then finish, while await polls; stopAll can call
 * stop from another thread. Scope changes, interrupter and answer meet under mu_, and interrupts
 * are sent after it is released.
 */
#include "service/console/console_run.hpp"

namespace tessaly {
namespace {

// How often the request thread looks at the run's stop conditions.
constexpr auto kWatchInterval = std::chrono::milliseconds(10);

}  // namespace

void ConsoleRun::stop() {
  std::shared_ptr<sqlite::Interrupter> interrupter;
  {
    std::lock_guard lock(mu_);
    scope_.cancel();
    interrupter = interrupter_;
  }
  if (interrupter) interrupter->interrupt();
}

void ConsoleRun::attach(const std::shared_ptr<sqlite::Interrupter>& interrupter) {
  bool stopNow = false;
  {
    std::lock_guard lock(mu_);
    interrupter_ = interrupter;
    // Storing the interrupter and reading the scope under one lock means a concurrent stop either
    // finds the interrupter or is seen here.
    stopNow = scope_.done();
  }
  if (stopNow) interrupter->interrupt();
}

void ConsoleRun::finish(ConsoleAnswer answer) {
  {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
    interrupter_.reset();  // the lease ends with the run
  }
  done_.notify_all();
}

std::optional<ConsoleAnswer> ConsoleRun::await(const std::function<bool()>& clientGone,
                                               std::chrono::milliseconds margin) {
  auto giveUp = CancelScope::Clock::time_point::max();
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (done_.wait_for(lock, kWatchInterval, [this] { return answer_.has_value(); })) return std::move(answer_);
    }
    if (clientGone && clientGone()) {
      stop();
      return std::nullopt;
    }
    if (scope_.done()) {
      stop();
      // Set in the first round that finds the scope done, then kept: seen at 1000 ms with a margin
      // of 500, it ends the wait at 1500. Until then stop() repeats each round, reaching
      // statements started later.
      if (giveUp == CancelScope::Clock::time_point::max()) giveUp = CancelScope::Clock::now() + margin;
      if (CancelScope::Clock::now() >= giveUp) return std::nullopt;
    }
  }
}

uint64_t ConsoleRuns::add(const std::string& id, std::shared_ptr<ConsoleRun> run) {
  std::lock_guard lock(mu_);
  uint64_t token = ++next_;
  runs_[id].emplace(token, std::move(run));
  return token;
}

void ConsoleRuns::remove(const std::string& id, uint64_t token) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  it->second.erase(token);
  if (it->second.empty()) runs_.erase(it);
}

size_t ConsoleRuns::stopAll(const std::string& id) {
  std::map<uint64_t, std::shared_ptr<ConsoleRun>> stopping;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return 0;
    // Stopping a copy keeps add and remove from waiting on each run's lock.
    stopping = it->second;
  }
  for (auto& [token, run] : stopping) run->stop();
  return stopping.size();
}

}  // namespace tessaly
