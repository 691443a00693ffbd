#include "handler/query_handler.hpp"

#include <boost/json/serialize.hpp>
#include <chrono>

#include "handler/sql_console.hpp"
#include "http/json_reader.hpp"
#include "http/json_response.hpp"
#include "service/cell_value.hpp"
#include "service/sqlite/database.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

constexpr size_t kMaxBody = 1024 * 1024;

struct QueryRequest {
  std::string sql;
  int64_t timeout = 0;
  bool confirm = false;
};

void answerError(http::ResponseWriter& w, int status, const std::string& message, const char* code) {
  response::JSON(w, status, [&](http::JsonWriter& j) {
    j.beginObject().key("error").string(message).key("code").string(code).endObject();
  });
}

Result<QueryRequest> decodeRequest(const std::string& body) {
  if (body.size() > kMaxBody) return fail(ErrorKind::InvalidInput, "http: request body too large");
  auto object = http::parseObjectBody(body);
  if (!object) return fail(object.error());
  QueryRequest request;
  if (auto ok = http::readStringMember(*object, "sql", request.sql); !ok) return fail(ok.error());
  if (const auto* timeout = http::findMember(*object, "timeout"); timeout && !timeout->is_null()) {
    if (!timeout->is_int64()) {
      return fail(ErrorKind::InvalidInput, "json: cannot unmarshal " + boost::json::serialize(*timeout) +
                                               " into Go struct field queryRequest.timeout of type int");
    }
    request.timeout = timeout->get_int64();
  }
  if (const auto* confirm = http::findMember(*object, "confirm"); confirm && !confirm->is_null()) {
    if (!confirm->is_bool()) {
      return fail(ErrorKind::InvalidInput, "json: cannot unmarshal " + boost::json::serialize(*confirm) +
                                               " into Go struct field queryRequest.confirm of type bool");
    }
    request.confirm = confirm->get_bool();
  }
  return request;
}

int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void QueryHandler::CancelFuncs::set(const std::string& id, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  funcs_[id] = std::move(cancel);
}

std::function<void()> QueryHandler::CancelFuncs::take(const std::string& id) {
  std::lock_guard lock(mu_);
  auto node = funcs_.extract(id);
  return node.empty() ? nullptr : std::move(node.mapped());
}

void QueryHandler::CancelFuncs::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  funcs_.erase(id);
}

void QueryHandler::Query(http::Request& r, http::ResponseWriter& w) {
  auto request = decodeRequest(r.body);
  if (!request) {
    answerError(w, 400, "请求体解析失败: " + request.error().message(), "INVALID_REQUEST");
    return;
  }
  std::string sql(trimSpace(request->sql));
  if (sql.empty()) {
    answerError(w, 400, "SQL 不能为空", "EMPTY_SQL");
    return;
  }
  std::string id = r.param("dbID");
  auto owned = opened_->ownedBy(id, r.user ? &*r.user : nullptr);
  auto db = owned ? dbManager_->Get(id) : nullptr;
  if (!db) {
    answerError(w, 404, "数据库 " + id + " 未找到或未打开", "DB_NOT_FOUND");
    return;
  }
  bool query = isSelectText(sql);
  if (query && hasMoreAfterFirstSemicolon(sql)) {
    answerError(w, 400, "SELECT 查询不能包含多条语句", "MULTI_STATEMENT");
    return;
  }
  if (!query && !request->confirm) {
    answerError(w, 200, "需要确认", "NEEDS_CONFIRM");
    return;
  }

  auto lease = db->acquire();
  if (!lease) {
    answerError(w, 400, "SQL 执行错误: " + lease.error().message(), "SQL_ERROR");
    return;
  }
  auto limit = std::chrono::seconds(request->timeout > 0 ? request->timeout : 30);
  CancelScope requestScope(nullptr, std::nullopt, r.clientGoneProbe);
  auto scope = std::make_shared<CancelScope>(&requestScope, deadlineAfter(limit));
  auto interrupter = lease->interrupter();
  cancelFuncs_.set(id, [scope, interrupter] {
    scope->cancel();
    interrupter->interrupt();
  });

  std::string body;
  {
    FileFence fence(lease->conn(), *fileManager_, owned->uid);
    Watchdog watchdog(*scope, interrupter);
    auto start = std::chrono::steady_clock::now();
    http::JsonWriter j(body);
    if (query) {
      auto stmt = lease->conn().prepare(sql);
      Result<bool> row = stmt ? stmt->step() : Result<bool>(std::unexpected(stmt.error()));
      if (!row) {
        answerError(w, 400, "SQL 执行错误: " + row.error().message(), "SQL_ERROR");
      } else {
        j.beginObject().key("columns").beginArray();
        for (int c = 0; c < stmt->columnCount(); ++c) j.string(stmt->columnName(c));
        j.endArray().key("rows");
        auto dates = dateTimeColumns(*stmt);
        if (!*row) {
          j.null();
        } else {
          j.beginArray();
          while (row && *row) {
            j.beginArray();
            for (int c = 0; c < stmt->columnCount(); ++c) writeCellJson(j, *stmt, c, dates[static_cast<size_t>(c)]);
            j.endArray();
            row = stmt->step();
          }
          j.endArray();
        }
        if (!row) {
          answerError(w, 400, "行迭代错误: " + row.error().message(), "ROW_ERROR");
          body.clear();
        } else {
          j.key("affected").integer(0).key("duration_ms").integer(elapsedMs(start)).key("is_select").boolean(true);
          j.endObject();
        }
      }
    } else {
      int64_t totalBefore = lease->conn().totalChanges();
      auto result = lease->conn().execScript(sql);
      if (!result) {
        answerError(w, 400, "SQL 执行错误: " + result.error().message(), "SQL_ERROR");
      } else {
        // changes() reports the connection's latest INSERT/UPDATE/DELETE, which
        // on a pooled connection may belong to an earlier request.
        int64_t affected = lease->conn().totalChanges() == totalBefore ? 0 : result->changes;
        j.beginObject().key("columns").null().key("rows").null().key("affected").integer(affected);
        j.key("duration_ms").integer(elapsedMs(start)).key("is_select").boolean(false).endObject();
      }
    }
  }
  scope->cancel();
  cancelFuncs_.remove(id);
  if (!body.empty()) response::JSON(w, 200, std::move(body));
}

void QueryHandler::Cancel(http::Request& r, http::ResponseWriter& w) {
  std::string id = r.param("dbID");
  if (opened_->ownedBy(id, r.user ? &*r.user : nullptr)) {
    if (auto cancel = cancelFuncs_.take(id)) cancel();
  }
  response::JSON(w, 200, [](http::JsonWriter& j) { j.beginObject().key("status").string("cancelled").endObject(); });
}

}  // namespace tessaly
