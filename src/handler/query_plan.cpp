// QueryHandler::Plan: the console statement's plan (service/query_plan.hpp),
// on a connection whose ATTACHed files are fenced as in the console.
#include <chrono>

#include "handler/query_handler.hpp"
#include "handler/sql_console.hpp"
#include "http/json_response.hpp"
#include "json/reader.hpp"
#include "service/query_plan.hpp"
#include "service/sqlite/database.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

constexpr size_t kMaxBody = 1024 * 1024;
// The row count from which a fully scanned table is marked "large": 9999 gives false, 10000 gives
// true.
constexpr int64_t kLargeTable = 10000;

}  // namespace

void QueryHandler::Plan(http::Request& r, http::ResponseWriter& w) {
  if (r.body.size() > kMaxBody) {
    answerError(w, 400, "请求体解析失败: http: request body too large", "INVALID_REQUEST");
    return;
  }
  auto object = json::parseObjectBody(r.body);
  std::string text;
  if (object) {
    if (auto ok = json::readStringMember(*object, "sql", text); !ok) object = std::unexpected(ok.error());
  }
  if (!object) {
    answerError(w, 400, "请求体解析失败: " + object.error().message(), "INVALID_REQUEST");
    return;
  }
  // Closing semicolons are dropped one per pass, so text made of nothing else, such as "; ;", ends
  // up empty and gets EMPTY_SQL.
  std::string sql(trimSpace(text));
  while (!sql.empty() && sql.back() == ';') sql = std::string(trimSpace(sql.substr(0, sql.size() - 1)));
  if (sql.empty()) {
    answerError(w, 400, "SQL 不能为空", "EMPTY_SQL");
    return;
  }
  std::optional<OpenedDB> owned;
  auto db = ownedDatabase(r, w, owned);
  if (!db) return;
  // The clock starts before a connection is acquired, so duration_ms covers any wait for one and
  // the set-up of the fence as well as the explaining. Whole milliseconds are reported: 1.9 ms
  // gives 1.
  auto start = std::chrono::steady_clock::now();
  auto lease = db->acquire();
  if (!lease) {
    answerError(w, 400, "SQL 执行错误: " + lease.error().message(), "SQL_ERROR");
    return;
  }
  lease->conn().capValueLength();
  // Kept in a local so that it is still there while explainQuery runs. Being declared after the
  // lease, it is destroyed before the connection is given back.
  auto fence = userFence(lease->conn(), *fileManager_, owned->uid);

  auto plan = explainQuery(lease->conn(), sql);
  if (!plan) {
    answerError(w, 400, "SQL 执行错误: " + plan.error().message(), "SQL_ERROR");
    return;
  }
  // Several statements are not an error of explainQuery but a flag on its result, so this needs
  // its own test after the one for failure.
  if (plan->severalStatements) {
    answerError(w, 400, "只能分析一条语句", "MULTI_STATEMENT");
    return;
  }
  const auto& nodes = plan->nodes;

  int64_t duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("plan").beginArray();
    for (const auto& node : nodes) {
      j.beginObject().key("id").integer(node.id).key("parent").integer(node.parent).key("detail").string(node.detail);
      // A table name is set only on nodes that are reported as full scans. Other nodes carry no
      // "full_scan" member at all, so a client must read its absence as false.
      if (!node.table.empty()) {
        j.key("full_scan").boolean(true).key("table").string(node.table).key("rows").integer(node.rows);
        j.key("rows_capped").boolean(node.rowsCapped).key("large").boolean(node.rows >= kLargeTable);
      }
      j.endObject();
    }
    j.endArray().key("duration_ms").integer(duration).endObject();
  });
}

}  // namespace tessaly
