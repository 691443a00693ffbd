// Stops a request's statements once the request is done with (its client
// went away, it was cancelled, its deadline passed): one thread per watch,
// started by the first statement watched, looks every 10 ms and interrupts
// every lease handed to it, so even a single long step (a sort of millions
// of keys) ends within a few tens of milliseconds.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service/sqlite/interrupter.hpp"
#include "util/cancel.hpp"

namespace tessaly {

class QueryWatch {
 public:
  explicit QueryWatch(const CancelScope& scope) : scope_(scope) {}
  ~QueryWatch();
  QueryWatch(const QueryWatch&) = delete;
  QueryWatch& operator=(const QueryWatch&) = delete;

  // Interrupts `interrupter`'s lease when the scope is done (at once when it
  // already is). An interrupter whose lease has ended is left alone by it.
  void watch(const std::shared_ptr<sqlite::Interrupter>& interrupter);

  const CancelScope& scope() const { return scope_; }

 private:
  void run();

  const CancelScope& scope_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool finished_ = false;                                      // guarded by mu_
  bool fired_ = false;                                         // guarded by mu_
  std::vector<std::shared_ptr<sqlite::Interrupter>> watched_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tessaly
