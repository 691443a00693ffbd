/*
 * Keeps query history and saved queries per user in memory, and turns each book to and from JSON
 * for its file. Public calls reach a book through bookLocked, which loads it on first use, and
 * change it under mu_. Changes to saved queries and clearing the history then call writeNow
 * directly, while record marks the user dirty and leaves the write to the writer thread. Both ways
 * end in writeNow, which takes fileMu_ before mu_, so it must be called with mu_ released.
 */
#include "service/console/query_book.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An absent or null member gives 0 with `present` false, which lets decodeRun tell "no row count"
// from a count of 0. A number with a fraction is an error, not rounded.
Result<int64_t> readInt(const boost::json::object& obj, std::string_view name, bool& present) {
  present = false;
  const auto* v = json::findMember(obj, name);
  if (!v || v->is_null()) return 0;
  present = true;
  if (v->is_int64()) return v->get_int64();
  // Values above INT64_MAX are refused instead of wrapping to a negative number:
  // 9223372036854775807 is the largest accepted.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v->get_uint64());
  return fail(ErrorKind::InvalidInput, "query book: " + std::string(name) + " is not an integer");
}

Result<QueryRun> decodeRun(const boost::json::value& value) {
  if (!value.is_object()) return fail(ErrorKind::InvalidInput, "query book: a history entry is not an object");
  const auto& obj = value.get_object();
  QueryRun run;
  bool present = false;
  for (auto [name, out] : {std::pair{"sql", &run.sql}, {"path", &run.path}, {"error", &run.error}}) {
    if (auto st = json::readStringMember(obj, name, *out); !st) return fail(st.error());
  }
  auto at = readInt(obj, "at", present);
  // A failed `at` is copied into `duration`, so the one check below covers both reads before
  // either is dereferenced.
  auto duration = at ? readInt(obj, "duration_ms", present) : at;
  if (!duration) return fail(duration.error());
  run.at = *at;
  run.durationMs = *duration;
  auto rows = readInt(obj, "rows", present);
  if (!rows) return fail(rows.error());
  if (present) run.rows = *rows;
  auto affected = readInt(obj, "affected", present);
  if (!affected) return fail(affected.error());
  if (present) run.affected = *affected;
  return run;
}

Result<SavedQuery> decodeSaved(const boost::json::value& value) {
  if (!value.is_object()) return fail(ErrorKind::InvalidInput, "query book: a saved query is not an object");
  const auto& obj = value.get_object();
  SavedQuery saved;
  for (auto [name, out] : {std::pair{"id", &saved.id}, {"name", &saved.name}, {"sql", &saved.sql}}) {
    if (auto st = json::readStringMember(obj, name, *out); !st) return fail(st.error());
  }
  bool present = false;
  auto created = readInt(obj, "createdAt", present);
  auto updated = created ? readInt(obj, "updatedAt", present) : created;
  if (!updated) return fail(updated.error());
  saved.createdAt = *created;
  saved.updatedAt = *updated;
  // Entries written before charts were kept have none.
  if (const auto* chart = json::findMember(obj, "chart"); chart && chart->is_object()) {
    // Kept as text so that writeSavedQuery can put it back without parsing; a chart that is not an
    // object is dropped, and the entry still loads.
    saved.chart = boost::json::serialize(*chart);
  }
  return saved;
}

// Only the bytes A to Z change, so UTF-8 sequences pass through intact and accented letters keep
// their case.
std::string foldCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string nameKey(std::string_view name) { return foldCase(trimSpace(name)); }

}  // namespace

void writeQueryRun(json::JsonWriter& j, const QueryRun& run) {
  j.beginObject().key("sql").string(run.sql).key("path").string(run.path);
  j.key("at").integer(run.at).key("duration_ms").integer(run.durationMs);
  // Tests whether a count exists, not its value: a query that returned 0 rows still writes "rows":
  // 0, and decodeRun reads it back as a count.
  if (run.rows) j.key("rows").integer(*run.rows);
  if (run.affected) j.key("affected").integer(*run.affected);
  if (!run.error.empty()) j.key("error").string(run.error);
  j.endObject();
}

void writeSavedQuery(json::JsonWriter& j, const SavedQuery& saved) {
  j.beginObject().key("id").string(saved.id).key("name").string(saved.name).key("sql").string(saved.sql);
  j.key("createdAt").integer(saved.createdAt).key("updatedAt").integer(saved.updatedAt);
  // The text goes in unquoted and unchecked, so it must be one complete JSON value; a broken one
  // would make the user's whole file fail to parse at the next load.
  if (!saved.chart.empty()) j.key("chart").raw(saved.chart);
  j.endObject();
}

std::string encodeQueryBook(const QueryBookRecord& book) {
  std::string out;
  json::JsonWriter j(out);
  j.beginObject().key("history").beginArray();
  for (const auto& run : book.history) writeQueryRun(j, run);
  j.endArray().key("saved").beginArray();
  for (const auto& saved : book.saved) writeSavedQuery(j, saved);
  j.endArray().endObject();
  return out;
}

Result<QueryBookRecord> decodeQueryBook(std::string_view text) {
  boost::json::parse_options options;
  // A statement may hold bytes that are not valid UTF-8; without this option one such entry would
  // make the whole book unreadable.
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec, {}, options);
  if (ec) return fail(ErrorKind::InvalidInput, "query book: " + ec.message());
  if (!value.is_object()) return fail(ErrorKind::InvalidInput, "query book: not an object");
  QueryBookRecord book;
  const auto& obj = value.get_object();
  // A missing list, or one that is no array, counts as empty, but a single bad entry in either
  // list fails the whole decode. No partly read book is returned.
  if (const auto* history = json::findMember(obj, "history"); history && history->is_array()) {
    for (const auto& item : history->get_array()) {
      auto run = decodeRun(item);
      if (!run) return fail(run.error());
      book.history.push_back(std::move(*run));
    }
  }
  if (const auto* saved = json::findMember(obj, "saved"); saved && saved->is_array()) {
    for (const auto& item : saved->get_array()) {
      auto entry = decodeSaved(item);
      if (!entry) return fail(entry.error());
      book.saved.push_back(std::move(*entry));
    }
  }
  return book;
}

void recordQueryRun(std::vector<QueryRun>& history, QueryRun run, size_t cap) {
  // Erasing must come before the insert, which moves `run` away and would otherwise put the new
  // entry among those erased. With cap 3, recording B into [A, B, C] gives [B, A, C]; recording D
  // after that gives [D, B, A].
  std::erase_if(history, [&](const QueryRun& old) { return old.sql == run.sql; });
  history.insert(history.begin(), std::move(run));
  if (history.size() > cap) history.resize(cap);
}

QueryBook::QueryBook(const SettingsManager& settings) : settings_(settings) {
  // Started in the body, when the mutexes, the conditions and the queue that the loop uses already
  // exist.
  writer_ = std::thread([this] { writerLoop(); });
}

QueryBook::~QueryBook() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that the writer cannot test its wait condition, miss the change and then
    // sleep through the notification, which would leave join waiting.
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

// Swaps the file name for a folder and the user's own file: "/data/users/u1.json" becomes
// "/data/users/queries/u1.json".
std::string QueryBook::bookPath(const std::string& userID) const {
  std::string settingsFile = settings_.settingsPath(userID);
  if (settingsFile.empty()) return "";
  return settingsFile.substr(0, settingsFile.find_last_of('/')) + "/queries/" + userID + ".json";
}

// The caller holds mu_ and uses the returned reference only while it does. The first call for a
// user reads the file under that lock, so other callers wait for this read; later calls find the
// book in memory.
QueryBookRecord& QueryBook::bookLocked(const std::string& userID) {
  auto it = books_.find(userID);
  if (it != books_.end()) return it->second;
  QueryBookRecord book;
  if (std::string path = bookPath(userID); !path.empty()) {
    std::string text;
    if (readWhole(path, text)) {
      if (auto decoded = decodeQueryBook(text)) {
        book = std::move(*decoded);
      } else {
        logf("query book: %s cannot be read (%v); it starts empty and is replaced with the next change", path,
             decoded.error());
      }
    }
  }
  // A book that could not be read is stored empty as well, so the file is not tried again on each
  // call.
  return books_.emplace(userID, std::move(book)).first->second;
}

void QueryBook::writeNow(const std::string& userID) {
  // Taken before the text is encoded, so writes follow the order of their snapshots. Encoding
  // first would let a slow writer put an older book over a newer one.
  std::lock_guard fileLock(fileMu_);
  std::string path = bookPath(userID);
  if (path.empty()) return;
  std::string text;
  {
    std::lock_guard lock(mu_);
    // Only the encoding needs mu_; the disk write below runs without it, so readers and record go
    // on meanwhile.
    text = encodeQueryBook(bookLocked(userID));
  }
  if (auto written = writeFileAtomic(path, text); !written) {
    logf("query book: %v; the book of %s is kept in memory until a later write succeeds", written.error(), userID);
  }
}

void QueryBook::writerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !dirty_.empty(); });
    // Tests the queue rather than stopping_, so changes still pending at shutdown get one more
    // round before the loop ends.
    if (dirty_.empty()) break;  // stopping, nothing left
    auto users = std::move(dirty_);
    dirty_.clear();
    // Read in the same locked section that takes the batch. If changes_ is 7 here and a record
    // during the writes makes it 8, written_ becomes 7 and a flush waiting for 8 waits for the
    // next round.
    uint64_t upTo = changes_;
    lock.unlock();
    for (const auto& user : users) writeNow(user);
    lock.lock();
    // Moves on after a failed write too; otherwise flush would wait for as long as the disk
    // refuses.
    written_ = upTo;
    idle_.notify_all();
  }
}

void QueryBook::flush() {
  std::unique_lock lock(mu_);
  // Fixed on entry, so runs recorded later do not prolong the wait. Only record raises the
  // counter, since the other changes write before they return.
  uint64_t target = changes_;
  idle_.wait(lock, [&] { return written_ >= target; });
}

void QueryBook::record(const std::string& userID, QueryRun run) {
  {
    std::lock_guard lock(mu_);
    // Zero means the caller gave no time; the current time is filled in before the run is stored.
    if (run.at == 0) run.at = nowMs();
    recordQueryRun(bookLocked(userID).history, std::move(run), kMaxHistory);
    dirty_.insert(userID);
    ++changes_;
  }
  wake_.notify_one();
}

std::vector<QueryRun> QueryBook::history(const std::string& userID, std::string_view search, size_t limit) {
  std::lock_guard lock(mu_);
  const auto& history = bookLocked(userID).history;
  std::string needle = foldCase(search);
  std::vector<QueryRun> found;
  for (const auto& run : history) {
    // Tested before each entry, so a limit of 0 returns nothing and the scan stops once enough of
    // the newest matches are found.
    if (found.size() >= limit) break;
    if (needle.empty() || foldCase(run.sql).find(needle) != std::string::npos) found.push_back(run);
  }
  return found;
}

void QueryBook::clearHistory(const std::string& userID) {
  {
    std::lock_guard lock(mu_);
    bookLocked(userID).history.clear();
  }
  writeNow(userID);
}

std::vector<SavedQuery> QueryBook::saved(const std::string& userID) {
  std::lock_guard lock(mu_);
  return bookLocked(userID).saved;
}

namespace {

// `saved` is the live list, so the caller holds mu_ from this check until its change is made;
// otherwise two calls could both find a name free. `exceptID` lets an entry keep its own name
// during an update.
Status checkSaved(const std::vector<SavedQuery>& saved, const std::string& name, const std::string& sql,
                  const std::string& chart, const std::string& exceptID) {
  if (trimSpace(name).empty()) return fail(ErrorKind::InvalidInput, "name must not be empty");
  if (chart.size() > QueryBook::kMaxChartLength) return fail(ErrorKind::InvalidInput, "chart is too large");
  if (name.size() > QueryBook::kMaxNameLength) return fail(ErrorKind::InvalidInput, "name is too long");
  if (trimSpace(sql).empty()) return fail(ErrorKind::InvalidInput, "sql must not be empty");
  std::string key = nameKey(name);
  for (const auto& other : saved) {
    // Both sides are trimmed and folded: " Top Users" and "top users" share a key and collide.
    if (other.id != exceptID && nameKey(other.name) == key) {
      return fail(ErrorKind::Constraint, "a saved query named \"" + other.name + "\" exists");
    }
  }
  return {};
}

}  // namespace

Result<SavedQuery> QueryBook::save(const std::string& userID, const std::string& name, const std::string& sql,
                                   const std::string& chart) {
  auto id = randomHex(8);
  if (!id) return fail(id.error());
  SavedQuery entry;
  {
    std::lock_guard lock(mu_);
    auto& saved = bookLocked(userID).saved;
    // The name is stored trimmed, while the statement keeps its surrounding white space and is
    // trimmed only for the blank check.
    std::string trimmed(trimSpace(name));
    if (auto ok = checkSaved(saved, trimmed, sql, chart, ""); !ok) return fail(ok.error());
    int64_t now = nowMs();
    entry = SavedQuery{*id, trimmed, sql, now, now, chart};
    saved.push_back(entry);
  }
  writeNow(userID);
  return entry;
}

Result<SavedQuery> QueryBook::update(const std::string& userID, const std::string& id,
                                     const std::optional<std::string>& name, const std::optional<std::string>& sql,
                                     const std::optional<std::string>& chart) {
  SavedQuery entry;
  {
    std::lock_guard lock(mu_);
    auto& saved = bookLocked(userID).saved;
    auto it = std::find_if(saved.begin(), saved.end(), [&](const SavedQuery& s) { return s.id == id; });
    if (it == saved.end()) return fail(ErrorKind::NotFound, "saved query " + id + " not found");
    // The new values are built apart from the entry and checked together, so a refused update
    // leaves it unchanged. A field not given keeps its old value and is checked again with the
    // rest.
    std::string newName = name ? std::string(trimSpace(*name)) : it->name;
    std::string newSql = sql ? *sql : it->sql;
    std::string newChart = chart ? *chart : it->chart;
    if (auto ok = checkSaved(saved, newName, newSql, newChart, id); !ok) return fail(ok.error());
    it->name = std::move(newName);
    it->sql = std::move(newSql);
    it->chart = std::move(newChart);
    it->updatedAt = nowMs();
    // Copied under the lock, because `it` may no longer be valid once another call can change the
    // list.
    entry = *it;
  }
  writeNow(userID);
  return entry;
}

Status QueryBook::remove(const std::string& userID, const std::string& id) {
  {
    std::lock_guard lock(mu_);
    auto& saved = bookLocked(userID).saved;
    // An unknown ID returns before writeNow, so the file is not rewritten for nothing.
    if (std::erase_if(saved, [&](const SavedQuery& s) { return s.id == id; }) == 0) {
      return fail(ErrorKind::NotFound, "saved query " + id + " not found");
    }
  }
  writeNow(userID);
  return {};
}

}  // namespace tessaly
