#include "service/live/change_feed.hpp"

#include <algorithm>
#include <map>

#include "util/log.hpp"

namespace tessaly {
namespace {

std::mutex& feedsMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::weak_ptr<ChangeFeed>>& feeds() {
  static std::map<std::string, std::weak_ptr<ChangeFeed>> map;
  return map;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<int64_t> schemaVersion(sqlite::Database& db) {
  auto rows = db.query("PRAGMA schema_version");
  if (!rows) return fail(rows.error());
  auto row = rows->next();
  if (!row) return fail(row.error());
  return *row ? rows->stmt().columnInt(0) : 0;
}

void addTables(std::vector<std::string>& into, const std::vector<std::string>& tables) {
  for (const auto& t : tables) {
    if (std::find(into.begin(), into.end(), t) == into.end()) into.push_back(t);
  }
}

}  // namespace

std::shared_ptr<ChangeFeed> ChangeFeed::of(const std::shared_ptr<sqlite::Database>& db,
                                           std::shared_ptr<ChangeLog> log) {
  std::string key = ChangeLog::fileKey(db->path());
  std::lock_guard lock(feedsMutex());
  auto& slot = feeds()[key];
  if (auto feed = slot.lock()) return feed;
  // Feeds of files nobody follows any more are swept as new ones come.
  std::erase_if(feeds(), [](const auto& entry) { return entry.second.expired(); });
  auto feed = std::make_shared<ChangeFeed>(PrivateTag{}, db, key, std::move(log));
  feeds()[key] = feed;
  return feed;
}

ChangeFeed::ChangeFeed(PrivateTag, std::weak_ptr<sqlite::Database> db, std::string fileKey,
                       std::shared_ptr<ChangeLog> log)
    : db_(std::move(db)), fileKey_(std::move(fileKey)), log_(std::move(log)) {}

ChangeFeed::~ChangeFeed() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

uint64_t ChangeFeed::latest() {
  std::lock_guard lock(mu_);
  return seq_;
}

ChangeFeed::Listening::Listening(std::shared_ptr<ChangeFeed> feed) : feed_(std::move(feed)) {
  std::thread finished;
  {
    std::lock_guard lock(feed_->mu_);
    if (feed_->listeners_++ > 0) return;
    // The last listener's watcher may still be on its way out.
    finished = std::move(feed_->watcher_);
    feed_->watcher_ = std::thread([feed = feed_.get()] { feed->watch(); });
  }
  if (finished.joinable()) finished.join();
}

ChangeFeed::Listening::~Listening() {
  {
    std::lock_guard lock(feed_->mu_);
    --feed_->listeners_;
  }
  feed_->changed_.notify_all();
}

void ChangeFeed::watch() {
  std::unique_lock lock(mu_);
  while (listeners_ > 0 && !stopping_) {
    lock.unlock();
    pollNow();
    lock.lock();
    changed_.wait_for(lock, kPollInterval, [this] { return listeners_ == 0 || stopping_; });
  }
}

void ChangeFeed::pollNow() {
  auto db = db_.lock();
  if (!db) return;
  auto stamp = db->changeStamp();
  if (!stamp) return;
  // A change of ours is under way (an odd count of holds begun and ended):
  // judge it once it is done, so the notice comes after its commit.
  if (stamp->gate % 2 == 1) return;
  if (!stamp_) {
    stamp_ = *stamp;
    if (auto version = schemaVersion(*db)) schemaVersion_ = *version;
    if (log_) {
      auto entries = log_->list(fileKey_);
      lastChangeId_ = entries && !entries->empty() ? entries->front().id : 0;
    }
    return;
  }
  if (*stamp == *stamp_) return;
  ChangeNotice notice;
  bool ours = stamp->gate != stamp_->gate;
  if (ours && log_) {
    if (auto entries = log_->list(fileKey_)) {
      for (const auto& entry : *entries) {  // newest first
        if (entry.id <= lastChangeId_) break;
        addTables(notice.tables, entry.tables);
        addTables(notice.tables, entry.unrecorded);
        notice.schema = notice.schema || entry.structure;
      }
      if (!entries->empty()) lastChangeId_ = std::max(lastChangeId_, entries->front().id);
    }
  }
  // The engine's count moved with no change of ours around it: another
  // program (or a connection of ours outside the gate, which writes nothing).
  notice.outside = !ours && stamp->data != stamp_->data;
  if (auto version = schemaVersion(*db); version && *version != schemaVersion_) {
    notice.schema = true;
    schemaVersion_ = *version;
  }
  stamp_ = *stamp;
  if (notice.outside) noteOutsideChange();
  publish(std::move(notice));
}

void ChangeFeed::noteOutsideChange() {
  if (!log_) return;
  auto entries = log_->list(fileKey_);
  if (!entries) return;
  // A program that commits all the time would push every change of ours out
  // of the bounded history: one record a minute at most while nothing of
  // ours comes between.
  int64_t now = nowMs();
  if (!entries->empty() && entries->front().kind == "outside" && now - entries->front().at < kOutsideRecordEvery)
    return;
  ChangeEntry entry;
  entry.at = now;
  entry.kind = "outside";
  if (auto added = log_->add(fileKey_, entry, "", false); !added) {
    logf("Change log (%s): %v", fileKey_, added.error());
  } else {
    lastChangeId_ = std::max(lastChangeId_, *added);
  }
}

void ChangeFeed::publish(ChangeNotice notice) {
  {
    std::lock_guard lock(mu_);
    notice.seq = ++seq_;
    notice.at = nowMs();
    kept_.push_back(std::move(notice));
    if (kept_.size() > kKept) kept_.erase(kept_.begin());
  }
  changed_.notify_all();
}

std::optional<ChangeNotice> ChangeFeed::next(uint64_t after, std::chrono::steady_clock::time_point deadline,
                                             const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (seq_ > after) break;
    if (stopping_ || std::chrono::steady_clock::now() >= deadline || (stop && stop())) return std::nullopt;
    // `stop` is asked once a second: hundreds of streams waiting must cost
    // next to nothing, and a client gone a second ago loses nobody anything.
    auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    changed_.wait_until(lock, until, [&] { return seq_ > after || stopping_; });
  }
  ChangeNotice merged;
  merged.seq = seq_;
  merged.at = kept_.back().at;
  // Notices that are no longer kept cannot be told apart: anything may have changed.
  merged.outside = kept_.front().seq > after + 1;
  for (const auto& n : kept_) {
    if (n.seq <= after) continue;
    addTables(merged.tables, n.tables);
    merged.outside = merged.outside || n.outside;
    merged.schema = merged.schema || n.schema;
  }
  return merged;
}

}  // namespace tessaly
