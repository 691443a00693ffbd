#include "service/sqlite/write_gate.hpp"

#include <stdlib.h>

#include <unordered_map>

namespace tessaly::sqlite {
namespace {

// How often a waiting change looks at its stop condition.
constexpr auto kStopCheck = std::chrono::milliseconds(20);

// The file's own name with links and dot segments resolved, so that every
// path to one file gives one key; the path as given when it cannot be resolved.
std::string fileKey(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string key(real);
  ::free(real);
  return key;
}

// Every gate of the process, for the clean stop: how many are held, and
// whether new changes may still start.
struct AllGates {
  std::mutex mu;
  std::condition_variable released;
  size_t held = 0;
  bool closed = false;
};

AllGates& allGates() {
  static AllGates gates;
  return gates;
}

}  // namespace

bool WriteGate::closeAllAndWait(Clock::time_point deadline) {
  auto& all = allGates();
  std::unique_lock lock(all.mu);
  all.closed = true;
  return all.released.wait_until(lock, deadline, [&] { return all.held == 0; });
}

std::shared_ptr<WriteGate> WriteGate::forFile(const std::string& path) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::weak_ptr<WriteGate>> gates;
  std::string key = fileKey(path);
  std::lock_guard lock(mu);
  std::erase_if(gates, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = gates[key];
  auto gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<WriteGate>();
    slot = gate;
  }
  return gate;
}

Result<WriteGate::Hold> WriteGate::enter(Clock::time_point deadline, const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  while (held_) {
    if (stop && stop()) return fail(ErrorKind::Interrupted, "interrupted");
    auto now = Clock::now();
    if (now >= deadline) {
      return fail(ErrorKind::Busy, "database is busy: another change of this file is still running", kLockedCode);
    }
    free_.wait_until(lock, std::min(deadline, now + kStopCheck));
  }
  {
    auto& all = allGates();
    std::lock_guard allLock(all.mu);
    if (all.closed) return fail(ErrorKind::Busy, "the server is stopping", "SERVER_STOPPING");
    ++all.held;
  }
  held_ = true;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return Hold(shared_from_this());
}

void WriteGate::leave() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  free_.notify_one();
  auto& all = allGates();
  {
    std::lock_guard lock(all.mu);
    --all.held;
  }
  all.released.notify_all();
}

WriteGate::Hold::~Hold() {
  if (gate_) gate_->leave();
}

}  // namespace tessaly::sqlite
