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

}  // namespace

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
  for (;;) {
    auto now = Clock::now();
    if (stop && stop()) return fail(ErrorKind::Interrupted, "interrupted");
    if (now >= deadline) {
      if (mu_.try_lock()) break;
      return fail(ErrorKind::Busy, "database is busy: another change of this file is still running");
    }
    if (mu_.try_lock_for(std::min<Clock::duration>(deadline - now, kStopCheck))) break;
  }
  return Hold(shared_from_this());
}

}  // namespace tessaly::sqlite
