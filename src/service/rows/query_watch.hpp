// Stops a request's statements once the request is done with (its client
// went away, it was cancelled, its deadline passed): one thread of the
// process looks at every watch in use every 10 ms and interrupts every lease
// handed to a watch whose scope is done, so even a single long step (a sort
// of millions of keys) ends within a few tens of milliseconds. A thread per
// watch would cost a start and a join on every page turn.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "service/sqlite/interrupter.hpp"
#include "util/cancel.hpp"

namespace tessaly {

class QueryWatch {
 public:
  explicit QueryWatch(const CancelScope& scope) : scope_(scope) {}
  // Leaves the shared thread's list: once returned, the thread never looks
  // at this watch again.
  ~QueryWatch();
  QueryWatch(const QueryWatch&) = delete;
  QueryWatch& operator=(const QueryWatch&) = delete;

  // Interrupts `interrupter`'s lease when the scope is done (at once when it
  // already is). An interrupter whose lease has ended is left alone by it.
  void watch(const std::shared_ptr<sqlite::Interrupter>& interrupter);

  const CancelScope& scope() const { return scope_; }

 private:
  friend class QueryWatchThread;
  // Called by the shared thread: interrupts everything watched once the scope is done.
  void look();

  const CancelScope& scope_;
  std::mutex mu_;
  bool fired_ = false;                                         // guarded by mu_
  bool listed_ = false;                                        // on the shared thread's list; guarded by mu_
  std::vector<std::shared_ptr<sqlite::Interrupter>> watched_;  // guarded by mu_
};

}  // namespace tessaly
