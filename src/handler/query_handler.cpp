/*
 * Serves the console's endpoints. Query and Plan check the request text first, then look up the
 * caller's open database and hand both to the Console, whose ConsoleAnswer brings its own status
 * and finished body. A bad body therefore gets 400 even when the database is not open. A database
 * of another user gives the same 404 as one that is not open, so the answer does not reveal that
 * it exists.
 */
#include "handler/query_handler.hpp"

#include <boost/json/serialize.hpp>

#include "handler/failure.hpp"
#include "http/json_response.hpp"
#include "json/reader.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

constexpr size_t kMaxConsoleBody = 1024 * 1024;

Result<ConsoleRequest> decodeRequest(const std::string& body) {
  if (body.size() > kMaxConsoleBody) return fail(ErrorKind::InvalidInput, "http: request body too large");
  auto object = json::parseObjectBody(body);
  if (!object) return fail(object.error());
  ConsoleRequest request;
  if (auto ok = json::readStringMember(*object, "sql", request.sql); !ok) return fail(ok.error());
  if (const auto* timeout = json::findMember(*object, "timeout"); timeout && !timeout->is_null()) {
    // Only a JSON integer passes: 5 is taken, while 5.0 and "5" are refused. An absent or null
    // timeout keeps the default of ConsoleRequest.
    if (!timeout->is_int64()) {
      return fail(ErrorKind::InvalidInput, "json: cannot unmarshal " + boost::json::serialize(*timeout) +
                                               " into Go struct field queryRequest.timeout of type int");
    }
    request.timeoutSeconds = timeout->get_int64();
  }
  if (const auto* confirm = json::findMember(*object, "confirm"); confirm && !confirm->is_null()) {
    if (!confirm->is_bool()) {
      return fail(ErrorKind::InvalidInput, "json: cannot unmarshal " + boost::json::serialize(*confirm) +
                                               " into Go struct field queryRequest.confirm of type bool");
    }
    request.confirm = confirm->get_bool();
  }
  return request;
}

void answer(http::ResponseWriter& w, ConsoleAnswer&& answer) {
  // The header has to be set before the call below writes the response.
  if (answer.status == 503) w.header().set("Retry-After", kRetryAfterSeconds);
  response::JSON(w, answer.status, std::move(answer.body));
}

}  // namespace

std::optional<ConsoleTarget> consoleTarget(const http::Request& r, DatabaseManager& databases) {
  std::string id = r.param("dbID");
  auto owned = databases.OwnedBy(id, r.user ? &*r.user : nullptr);
  // Get is called only once the owner test has passed. It can still return null, for example when
  // the database is closed between the two calls, and that ends as nullopt too.
  auto db = owned ? databases.Get(id) : nullptr;
  if (!db) return std::nullopt;
  return ConsoleTarget{id, owned->uid, owned->webdavPath, std::move(db), r.user ? r.user->Name : std::string()};
}

std::optional<ConsoleTarget> QueryHandler::target(http::Request& r, http::ResponseWriter& w) {
  auto found = consoleTarget(r, *dbManager_);
  if (!found) response::Error(w, 404, "数据库 " + r.param("dbID") + " 未找到或未打开", "DB_NOT_FOUND");
  return found;
}

void QueryHandler::Query(http::Request& r, http::ResponseWriter& w) {
  auto request = decodeRequest(r.body);
  if (!request) {
    response::Error(w, 400, "请求体解析失败: " + request.error().message(), "INVALID_REQUEST");
    return;
  }
  // Only this test uses the trimmed text; run receives the SQL as it was sent.
  if (trimSpace(request->sql).empty()) {
    response::Error(w, 400, "SQL 不能为空", "EMPTY_SQL");
    return;
  }
  auto db = target(r, w);
  if (!db) return;
  answer(w, console_->run(*db, *request, r.clientGoneProbe));
}

void QueryHandler::Plan(http::Request& r, http::ResponseWriter& w) {
  if (r.body.size() > kMaxConsoleBody) {
    response::Error(w, 400, "请求体解析失败: http: request body too large", "INVALID_REQUEST");
    return;
  }
  auto object = json::parseObjectBody(r.body);
  std::string text;
  if (object) {
    // A bad "sql" member is turned into a failed object, so the one branch below answers both
    // kinds of bad body.
    if (auto ok = json::readStringMember(*object, "sql", text); !ok) object = std::unexpected(ok.error());
  }
  if (!object) {
    response::Error(w, 400, "请求体解析失败: " + object.error().message(), "INVALID_REQUEST");
    return;
  }
  // sql is a view into text, which must stay alive and unchanged until plan returns. The loop
  // drops closing semicolons and the blanks around them: "SELECT 1 ; ;" becomes "SELECT 1 ;" and
  // then "SELECT 1".
  std::string_view sql = trimSpace(text);
  while (!sql.empty() && sql.back() == ';') sql = trimSpace(sql.substr(0, sql.size() - 1));
  if (sql.empty()) {
    response::Error(w, 400, "SQL 不能为空", "EMPTY_SQL");
    return;
  }
  auto db = target(r, w);
  if (!db) return;
  answer(w, console_->plan(*db, sql));
}

void QueryHandler::Cancel(http::Request& r, http::ResponseWriter& w) {
  std::string id = r.param("dbID");
  // Only the owner's request reaches the console, yet the answer is the same either way, so it
  // tells a caller nothing about databases of other users.
  if (dbManager_->OwnedBy(id, r.user ? &*r.user : nullptr)) console_->cancel(id);
  response::JSON(w, 200, [](json::JsonWriter& j) { j.beginObject().key("status").string("cancelled").endObject(); });
}

}  // namespace tessaly
