// EXPLAIN QUERY PLAN for one statement of the console.
//
// The text is compiled as "EXPLAIN QUERY PLAN " + text, so the engine only
// describes it; a text holding a second statement after the first is refused
// before anything is stepped, so nothing can ride along unexplained. Each
// full scan of a table carries the table's row count (counted up to
// kPlanCountCap) so a client can point at the scans that make a query slow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/sqlite/connection.hpp"
#include "util/error.hpp"

namespace tessaly {

inline constexpr int64_t kPlanCountCap = 100000;

struct PlanNode {
  int64_t id = 0;
  int64_t parent = 0;
  std::string detail;
  std::string table;  // the table a full scan reads; empty otherwise
  int64_t rows = 0;
  bool rowsCapped = false;
};

struct QueryPlan {
  std::vector<PlanNode> nodes;
  bool severalStatements = false;  // the text holds more than one statement: nothing was explained
};

// The plan of `sql` (one statement, without a trailing ";") on `conn`. The
// errors are the engine's (the statement does not compile, or fails while
// it is described).
[[nodiscard]] Result<QueryPlan> explainQuery(sqlite::Connection& conn, const std::string& sql);

}  // namespace tessaly
