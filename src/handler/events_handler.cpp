/*
 * Streams a database's change notices to a client as server-sent events. Ownership and the resume
 * token are checked first, because once the 200 is out no error answer can follow. The stream
 * opens with a hello event that carries the latest sequence number, then loops on the feed, with
 * `after` as the cursor that each notice moves on. Event IDs join the handler's epoch to that
 * number, so a reconnecting client can be told apart from one that last listened to another
 * handler.
 */
#include "handler/events_handler.hpp"

#include <charconv>
#include <chrono>
#include <optional>

#include "http/json_response.hpp"
#include "json/writer.hpp"
#include "service/live/change_feed.hpp"
#include "util/random.hpp"

namespace tessaly {
namespace {

// Comments this often keep every proxy and gateway from closing the stream
// as idle (they wait 60 s and more), and tell a dead client apart.
constexpr auto kHeartbeat = std::chrono::seconds(15);

std::string newEpoch() {
  // Neither form contains a colon, where parseResume splits, and both fit its limit of 32
  // characters.
  auto hex = randomHex(4);
  return hex ? *hex : std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// "epoch:seq", the event IDs this handler writes.
struct Resume {
  std::string epoch;
  uint64_t seq = 0;
};
std::optional<Resume> parseResume(std::string_view token) {
  size_t colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 32) return std::nullopt;
  Resume resume{std::string(token.substr(0, colon)), 0};
  std::string_view digits = token.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), resume.seq);
  // "ab12:7" gives epoch "ab12" and seq 7. "ab12:", "ab12:7x" and a number too large for 64 bits
  // are refused.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return resume;
}

// The blank line ends the event, so `data` must be a single line.
std::string event(const char* name, const std::string& id, const std::string& data) {
  return "id: " + id + "\nevent: " + name + "\ndata: " + data + "\n\n";
}

std::string noticeJson(const ChangeNotice& n) {
  std::string out;
  json::JsonWriter j(out);
  j.beginObject().key("seq").integer(static_cast<int64_t>(n.seq)).key("at").integer(n.at);
  j.key("tables").beginArray();
  for (const auto& t : n.tables) j.string(t);
  j.endArray().key("outside").boolean(n.outside).key("schema").boolean(n.schema).endObject();
  return out;
}

}  // namespace

EventsHandler::EventsHandler(std::shared_ptr<DatabaseManager> dbManager, std::shared_ptr<ChangeLog> changes)
    : dbManager_(std::move(dbManager)), changes_(std::move(changes)), epoch_(newEpoch()) {}

void EventsHandler::Events(http::Request& r, http::ResponseWriter& w) {
  std::string id = r.param("dbID");
  auto db = dbManager_->OwnedBy(id, r.user ? &*r.user : nullptr) ? dbManager_->Get(id) : nullptr;
  if (!db) return response::Error(w, 404, "Database not found", "DB_NOT_FOUND");
  // EventSource sends the last ID it saw when it reconnects; a caller may pass it as `since`.
  std::string token(r.headers.get("Last-Event-ID"));
  if (token.empty()) token = r.query("since");
  std::optional<Resume> resume;
  if (!token.empty()) {
    resume = parseResume(token);
    if (!resume) return response::Error(w, 400, "Invalid resume token: " + token.substr(0, 64), "INVALID_REQUEST");
  }

  auto feed = ChangeFeed::of(db, changes_);
  ChangeFeed::Listening listening(feed);
  w.header().set("Content-Type", "text/event-stream; charset=utf-8");
  w.header().set("Cache-Control", "no-cache, no-transform");
  // Tells nginx not to buffer the answer, which would hold events back.
  w.header().set("X-Accel-Buffering", "no");
  w.writeHeader(200);
  uint64_t after = feed->latest();
  std::string hello =
      "retry: 2000\n" + event("hello", epoch_ + ":" + std::to_string(after), "{\"seq\":" + std::to_string(after) + "}");
  // Back after a gap the notices no longer cover (another process, or
  // further behind than the feed keeps): refresh once.
  bool missed = resume && (resume->epoch != epoch_ || resume->seq > after || after - resume->seq > ChangeFeed::kKept);
  // With the latest at 50, a token of this epoch at 47 resumes there if the feed's limit allows.
  // One at 60 counts as missed, and testing that first keeps the unsigned subtraction from
  // wrapping.
  if (missed) {
    ChangeNotice all;
    all.seq = after;
    all.outside = true;
    all.schema = true;
    hello += event("change", epoch_ + ":" + std::to_string(after), noticeJson(all));
  } else if (resume) {
    after = resume->seq;
  }
  if (!w.write(hello) || !w.flush()) return;

  auto stop = [&r] { return r.clientGone() || r.serverStopping(); };
  while (!stop()) {
    auto notice = feed->next(after, std::chrono::steady_clock::now() + kHeartbeat, stop);
    // A line that starts with a colon is a comment to EventSource: it raises no event and leaves
    // the last ID unchanged.
    std::string text = notice ? event("change", epoch_ + ":" + std::to_string(notice->seq), noticeJson(*notice))
                              : std::string(": ping\n\n");
    if (notice) after = notice->seq;
    // A failed write or flush ends the stream, so the heartbeat also uncovers a vanished client
    // while nothing changes.
    if (!w.write(text) || !w.flush()) return;
  }
}

}  // namespace tessaly
