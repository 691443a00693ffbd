/*
 * Serves each user's query history and saved queries. An endpoint first resolves the caller
 * through requireUser and stops without one, then passes that user's ID to the shared QueryBook,
 * so the ID that selects the book never comes from the path or the body. Create and update decode
 * their bodies with decodeSavedBody, whose optional fields keep an absent member apart from an
 * empty one, and the book's errors become answers in answerBookError.
 */
#include "handler/queries_handler.hpp"

#include <charconv>

#include <boost/json/serialize.hpp>

#include "handler/failure.hpp"
#include "http/auth_middleware.hpp"
#include "http/json_response.hpp"
#include "json/reader.hpp"

namespace tessaly {
namespace {

constexpr size_t kMaxQueryBookBody = 1024 * 1024;

// A failure of the book as an answer: the caller's mistakes with their own
// words and the book's codes, anything else an internal error.
void answerBookError(http::ResponseWriter& w, const Error& e) {
  std::string_view code = e.is(ErrorKind::NotFound)       ? "NOT_FOUND"
                          : e.is(ErrorKind::Constraint)   ? "NAME_TAKEN"
                          : e.is(ErrorKind::InvalidInput) ? "INVALID_REQUEST"
                                                          : "";
  // An empty code stands for every kind other than the three above, so only those three have their
  // message sent through the call below.
  if (code.empty()) return response::InternalError(w, e);
  response::Error(w, statusFor(e.kind(), 500), e.message(), code);
}

// An unset name or sql means the member was absent or null. Update hands that on to the book
// unresolved, while create turns it into "".
struct SavedBody {
  std::optional<std::string> name, sql;
  std::optional<std::string> chart;  // an object's compact text; "" for null (remove)
};

// The size is checked before parsing, so an oversized body is refused without building a JSON
// tree; exactly 1,048,576 bytes still passes. The first bad member ends the decoding, and members
// with other names are ignored.
Result<SavedBody> decodeSavedBody(const std::string& body) {
  if (body.size() > kMaxQueryBookBody) return fail(ErrorKind::InvalidInput, "http: request body too large");
  auto object = json::parseObjectBody(body);
  if (!object) return fail(object.error());
  SavedBody out;
  for (auto [key, slot] : {std::pair{"name", &out.name}, {"sql", &out.sql}}) {
    if (const auto* value = json::findMember(*object, key); value && !value->is_null()) {
      if (!value->is_string()) return fail(ErrorKind::InvalidInput, std::string(key) + " must be text");
      *slot = std::string(value->get_string());
    }
  }
  // Null is a value here, unlike for name and sql: {"chart":null} sets "", a body without the
  // member leaves the field unset, and update can thus tell removing a chart from leaving it
  // alone.
  if (const auto* chart = json::findMember(*object, "chart")) {
    if (chart->is_null()) {
      out.chart = std::string();
    } else if (chart->is_object()) {
      out.chart = boost::json::serialize(*chart);
    } else {
      return fail(ErrorKind::InvalidInput, "chart must be an object");
    }
  }
  return out;
}

void writeSaved(http::ResponseWriter& w, int status, const SavedQuery& saved) {
  response::JSON(w, status, [&](json::JsonWriter& j) { writeSavedQuery(j, saved); });
}

}  // namespace

void QueriesHandler::History(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  size_t limit = QueryBook::kMaxHistory;
  if (std::string given = r.query("limit"); !given.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), n);
    // from_chars stops at the first character that is no digit, so "20x" leaves end short of the
    // text's end and is refused. "0" and "-5" parse but fail n < 1, and a number beyond 64 bits
    // sets ec.
    if (ec != std::errc() || end != given.data() + given.size() || n < 1) {
      response::Error(w, 400, "limit must be a positive integer", "INVALID_REQUEST");
      return;
    }
    // n is at least 1 here, so the cast cannot wrap. A limit above kMaxHistory is lowered to it,
    // not refused.
    limit = std::min<size_t>(static_cast<size_t>(n), QueryBook::kMaxHistory);
  }
  auto entries = book_->history(user->ID, r.query("q"), limit);
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("entries").beginArray();
    for (const auto& run : entries) writeQueryRun(j, run);
    j.endArray().endObject();
  });
}

void QueriesHandler::ClearHistory(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  book_->clearHistory(user->ID);
  response::JSON(w, 200, [](json::JsonWriter& j) { j.beginObject().key("status").string("cleared").endObject(); });
}

void QueriesHandler::ListSaved(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  auto saved = book_->saved(user->ID);
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("entries").beginArray();
    for (const auto& entry : saved) writeSavedQuery(j, entry);
    j.endArray().endObject();
  });
}

void QueriesHandler::CreateSaved(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  auto body = decodeSavedBody(r.body);
  if (!body) {
    response::Error(w, 400, "请求体解析失败: " + body.error().message(), "INVALID_REQUEST");
    return;
  }
  // Members left out arrive as "", with no check for them here; if the book refuses them, its
  // error is what the client sees.
  auto saved = book_->save(user->ID, body->name.value_or(""), body->sql.value_or(""), body->chart.value_or(""));
  if (!saved) answerBookError(w, saved.error());
  else writeSaved(w, 201, *saved);
}

void QueriesHandler::UpdateSaved(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  auto body = decodeSavedBody(r.body);
  if (!body) {
    response::Error(w, 400, "请求体解析失败: " + body.error().message(), "INVALID_REQUEST");
    return;
  }
  auto saved = book_->update(user->ID, r.param("id"), body->name, body->sql, body->chart);
  if (!saved) answerBookError(w, saved.error());
  else writeSaved(w, 200, *saved);
}

void QueriesHandler::DeleteSaved(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  if (auto removed = book_->remove(user->ID, r.param("id")); !removed) {
    answerBookError(w, removed.error());
    return;
  }
  response::JSON(w, 200, [](json::JsonWriter& j) { j.beginObject().key("status").string("deleted").endObject(); });
}

}  // namespace tessaly
