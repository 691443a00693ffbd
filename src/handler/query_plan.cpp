// QueryHandler::Plan: EXPLAIN QUERY PLAN for the console's statement.
//
// The text is compiled as "EXPLAIN QUERY PLAN " + text, so the engine only
// describes it; a text holding a second statement after the first is refused
// before anything is stepped, so nothing can ride along unexplained. Files
// named by ATTACH are fenced as in the console. Each full scan of a table
// carries the table's row count (counted up to kCountCap) so the client can
// point at the scans that make a query slow.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "handler/query_handler.hpp"
#include "handler/sql_console.hpp"
#include "json/reader.hpp"
#include "http/json_response.hpp"
#include "service/sqlite/database.hpp"
#include "service/sqlite/quote.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

constexpr size_t kMaxBody = 1024 * 1024;
constexpr int64_t kCountCap = 100000;
constexpr int64_t kLargeTable = 10000;

struct PlanNode {
  int64_t id = 0;
  int64_t parent = 0;
  std::string detail;
  std::string table;  // the table a full scan reads; empty otherwise
  int64_t rows = 0;
  bool rowsCapped = false;
};

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }

// The table behind the name a plan line uses for a scan: the table itself,
// or the table that the statement's text gives that alias ("users u",
// "users AS u", quoted names too).
std::string tableForScanName(const std::string& name, const std::vector<std::string>& tables, const std::string& sql) {
  for (const auto& table : tables) {
    if (asciiUpper(table) == asciiUpper(name)) return table;
  }
  std::string alias = asciiUpper(name);
  std::string text = asciiUpper(sql);
  for (const auto& table : tables) {
    std::string upper = asciiUpper(table);
    for (const std::string& form : {upper, "\"" + upper + "\"", "[" + upper + "]", "`" + upper + "`"}) {
      for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 1)) {
        if (at > 0 && isWordChar(text[at - 1]) && form[0] != '"' && form[0] != '[' && form[0] != '`') continue;
        size_t p = at + form.size();
        if (p < text.size() && isWordChar(text[p]) && isWordChar(form.back())) continue;
        auto skipBlanks = [&] { while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p; };
        skipBlanks();
        if (text.compare(p, 3, "AS ") == 0) {
          p += 2;
          skipBlanks();
        }
        if (text.compare(p, alias.size(), alias) == 0 &&
            (p + alias.size() == text.size() || !isWordChar(text[p + alias.size()]))) {
          return table;
        }
      }
    }
  }
  return "";
}

// "SCAN t", "SCAN TABLE t" (older engines), "SCAN t USING INDEX i": the
// name scanned, or "" for a line that is no scan of a named source.
std::string scanName(const std::string& detail) {
  if (!detail.starts_with("SCAN ")) return "";
  std::string rest = detail.substr(5);
  if (rest.starts_with("TABLE ")) rest = rest.substr(6);
  if (rest.starts_with("CONSTANT ROW") || rest.starts_with("SUBQUERY")) return "";
  for (const char* tailMark : {" USING ", " VIRTUAL TABLE"}) {
    if (size_t at = rest.find(tailMark); at != std::string::npos) rest = rest.substr(0, at);
  }
  if (size_t at = rest.find(" AS "); at != std::string::npos) rest = rest.substr(at + 4);
  return rest;
}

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
  std::string sql(trimSpace(text));
  while (!sql.empty() && sql.back() == ';') sql = std::string(trimSpace(sql.substr(0, sql.size() - 1)));
  if (sql.empty()) {
    answerError(w, 400, "SQL 不能为空", "EMPTY_SQL");
    return;
  }
  std::optional<OpenedDB> owned;
  auto db = ownedDatabase(r, w, owned);
  if (!db) return;
  auto start = std::chrono::steady_clock::now();
  auto lease = db->acquire();
  if (!lease) {
    answerError(w, 400, "SQL 执行错误: " + lease.error().message(), "SQL_ERROR");
    return;
  }
  lease->conn().capValueLength();
  auto fence = userFence(lease->conn(), *fileManager_, owned->uid);

  std::string explained = "EXPLAIN QUERY PLAN " + sql;
  size_t tail = 0;
  std::vector<PlanNode> nodes;
  {
    auto stmt = lease->conn().prepare(explained, &tail);
    if (!stmt) {
      answerError(w, 400, "SQL 执行错误: " + stmt.error().message(), "SQL_ERROR");
      return;
    }
    // Whatever follows the first statement must be blanks or comments: it
    // is compiled (never run) only to find out.
    std::string_view rest = std::string_view(explained).substr(tail);
    while (!trimSpace(rest).empty()) {
      size_t more = 0;
      auto next = lease->conn().prepare(rest, &more);
      if (!next || !next->empty()) {
        answerError(w, 400, "只能分析一条语句", "MULTI_STATEMENT");
        return;
      }
      if (more == 0) break;
      rest.remove_prefix(more);
    }
    if (!stmt->isQueryPlan()) {
      answerError(w, 400, "只能分析一条语句", "MULTI_STATEMENT");
      return;
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) {
        answerError(w, 400, "SQL 执行错误: " + row.error().message(), "SQL_ERROR");
        return;
      }
      if (!*row) break;
      nodes.push_back(PlanNode{stmt->columnInt(0), stmt->columnInt(1), std::string(stmt->columnText(3))});
    }
  }

  std::vector<std::string> tables;
  if (auto list = lease->conn().prepare("SELECT name FROM sqlite_schema WHERE type = 'table'")) {
    while (auto row = list->step()) {
      if (!*row) break;
      tables.emplace_back(list->columnText(0));
    }
  }
  for (auto& node : nodes) {
    std::string name = scanName(node.detail);
    if (name.empty()) continue;
    node.table = tableForScanName(name, tables, sql);
    if (node.table.empty()) continue;
    auto count = lease->conn().prepare("SELECT count(*) FROM (SELECT 1 FROM " + sqlite::quoteIdent(node.table) +
                                       " LIMIT " + std::to_string(kCountCap + 1) + ")");
    auto row = count ? count->step() : Result<bool>(false);
    if (row && *row) {
      node.rows = std::min(count->columnInt(0), kCountCap);
      node.rowsCapped = count->columnInt(0) > kCountCap;
    } else {
      node.table.clear();  // a view or a virtual table: no rows to count
    }
  }

  int64_t duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("plan").beginArray();
    for (const auto& node : nodes) {
      j.beginObject().key("id").integer(node.id).key("parent").integer(node.parent).key("detail").string(node.detail);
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
