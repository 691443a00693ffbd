#include "service/rows/query_watch.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace tessaly {

// The one thread that looks at every watch in use. Lock order: its mutex,
// then a watch's; a watch never calls in here while holding its own.
class QueryWatchThread {
 public:
  // Never destroyed: its detached thread may still be waiting at exit.
  static QueryWatchThread& shared() {
    static auto* instance = new QueryWatchThread();
    return *instance;
  }

  void add(QueryWatch* watch) {
    std::lock_guard lock(mu_);
    watches_.push_back(watch);
    if (watches_.size() == 1) wake_.notify_one();
  }

  void remove(QueryWatch* watch) {
    std::lock_guard lock(mu_);  // waits for a look in progress
    std::erase(watches_, watch);
  }

 private:
  QueryWatchThread() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !watches_.empty(); });
      wake_.wait_for(lock, std::chrono::milliseconds(10));
      for (QueryWatch* watch : watches_) watch->look();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<QueryWatch*> watches_;  // guarded by mu_
};

void QueryWatch::watch(const std::shared_ptr<sqlite::Interrupter>& interrupter) {
  if (!interrupter) return;
  if (scope_.done()) {
    interrupter->interrupt();
    return;
  }
  bool list = false;
  {
    std::lock_guard lock(mu_);
    if (fired_) {
      interrupter->interrupt();
      return;
    }
    // Leases that ended are dropped here, so a long request keeps few.
    std::erase_if(watched_, [](const auto& i) { return i.use_count() == 1; });
    watched_.push_back(interrupter);
    list = !listed_;
    listed_ = true;
  }
  // Outside mu_: the thread takes its lock before a watch's.
  if (list) QueryWatchThread::shared().add(this);
}

void QueryWatch::look() {
  std::lock_guard lock(mu_);
  if (fired_ || !scope_.done()) return;
  fired_ = true;
  for (const auto& i : watched_) i->interrupt();
}

QueryWatch::~QueryWatch() {
  bool listed = false;
  {
    std::lock_guard lock(mu_);
    listed = listed_;
  }
  if (listed) QueryWatchThread::shared().remove(this);
}

}  // namespace tessaly
