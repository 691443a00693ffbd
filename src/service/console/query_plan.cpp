#include "service/console/query_plan.hpp"

#include <algorithm>
#include <cctype>

#include "service/sqlite/quote.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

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
        auto skipBlanks = [&] {
          while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
        };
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

Result<QueryPlan> explainQuery(sqlite::Connection& conn, const std::string& sql) {
  std::string explained = "EXPLAIN QUERY PLAN " + sql;
  size_t tail = 0;
  QueryPlan plan;
  {
    auto stmt = conn.prepare(explained, &tail);
    if (!stmt) return fail(stmt.error());
    // Whatever follows the first statement must be blanks or comments: it
    // is compiled (never run) only to find out.
    std::string_view rest = std::string_view(explained).substr(tail);
    while (!trimSpace(rest).empty()) {
      size_t more = 0;
      auto next = conn.prepare(rest, &more);
      if (!next || !next->empty()) {
        plan.severalStatements = true;
        return plan;
      }
      if (more == 0) break;
      rest.remove_prefix(more);
    }
    if (!stmt->isQueryPlan()) {
      plan.severalStatements = true;
      return plan;
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      plan.nodes.push_back(PlanNode{stmt->columnInt(0), stmt->columnInt(1), std::string(stmt->columnText(3))});
    }
  }

  std::vector<std::string> tables;
  if (auto list = conn.prepare("SELECT name FROM sqlite_schema WHERE type = 'table'")) {
    while (auto row = list->step()) {
      if (!*row) break;
      tables.emplace_back(list->columnText(0));
    }
  }
  for (auto& node : plan.nodes) {
    std::string name = scanName(node.detail);
    if (name.empty()) continue;
    node.table = tableForScanName(name, tables, sql);
    if (node.table.empty()) continue;
    auto count = conn.prepare("SELECT count(*) FROM (SELECT 1 FROM " + sqlite::quoteIdent(node.table) + " LIMIT " +
                              std::to_string(kPlanCountCap + 1) + ")");
    auto row = count ? count->step() : Result<bool>(false);
    if (row && *row) {
      node.rows = std::min(count->columnInt(0), kPlanCountCap);
      node.rowsCapped = count->columnInt(0) > kPlanCountCap;
    } else {
      node.table.clear();  // a view or a virtual table: no rows to count
    }
  }
  return plan;
}

}  // namespace tessaly
