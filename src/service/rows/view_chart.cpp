#include "service/rows/view_chart.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "json/writer.hpp"
#include "service/caches/schema_cache.hpp"
#include "service/rows/cell_value.hpp"
#include "service/sqlite/quote.hpp"

namespace tessaly {
namespace {

struct Aggregate {
  std::string_view name;
  std::string_view function;
};

constexpr std::array kAggregates{Aggregate{"count", "count"}, Aggregate{"sum", "sum"}, Aggregate{"avg", "avg"},
                                 Aggregate{"min", "min"}, Aggregate{"max", "max"}};

Error refused(const std::string& message) { return Error(ErrorKind::InvalidInput, message).withCode("INVALID_CHART"); }

}  // namespace

Result<ChartAnswer> chartListing(sqlite::Database& db, TableCaches& caches, const ChartRequest& request,
                                 QueryWatch& watch) {
  const auto* aggregate = std::find_if(kAggregates.begin(), kAggregates.end(),
                                       [&](const Aggregate& a) { return a.name == request.aggregate; });
  if (aggregate == kAggregates.end()) {
    return fail(refused("Unknown aggregate: " + request.aggregate + " (count, sum, avg, min or max)"));
  }
  if (request.x.empty()) return fail(refused("x is required"));
  if (request.y.empty() && aggregate->name != "count") return fail(refused("y is required for " + request.aggregate));
  if (request.y.size() > kChartValues) {
    return fail(refused("At most " + std::to_string(kChartValues) + " y columns"));
  }
  for (size_t i = 0; i < request.y.size(); ++i) {
    if (std::find(request.y.begin(), request.y.begin() + static_cast<std::ptrdiff_t>(i), request.y[i]) !=
        request.y.begin() + static_cast<std::ptrdiff_t>(i)) {
      return fail(refused("Repeated y column: " + request.y[i]));
    }
  }

  auto shape = caches.schemas.table(db, request.listing.table);
  if (!shape) return fail(shape.error().wrap("Failed to get table schema").withCode("SCHEMA_FAILED"));
  const auto& columns = (*shape)->columns;
  if (columns.empty()) return fail(ErrorKind::NotFound, "No such table: " + request.listing.table, "NOT_FOUND");
  // Exactly as named: the client offers the columns the table reports.
  auto known = [&](const std::string& name) {
    return std::any_of(columns.begin(), columns.end(), [&](const TableInfo& c) { return c.Name == name; });
  };
  std::vector<std::string> named{request.x};
  if (!request.series.empty()) named.push_back(request.series);
  named.insert(named.end(), request.y.begin(), request.y.end());
  for (const auto& name : named) {
    if (!known(name)) return fail(refused("Unknown chart column: " + name));
  }

  RowsRequest filterOnly = request.listing;
  filterOnly.sort.clear();
  auto listing = checkedListing(db, caches, filterOnly);
  if (!listing) return fail(listing.error());
  const WhereFragment& where = listing->where;
  if (where.unbindable) return fail(*where.unbindable);

  std::string groups = sqlite::quoteIdent(request.x);
  if (!request.series.empty()) groups += ", " + sqlite::quoteIdent(request.series);
  std::string values;
  if (request.y.empty()) values = ", count(*)";
  for (const auto& y : request.y) values += ", " + std::string(aggregate->function) + "(" + sqlite::quoteIdent(y) + ")";
  // One more group than kept tells that some were cut off.
  std::string sql = "SELECT " + groups + values + " FROM " + sqlite::quoteIdent(listing->table) + where.sql +
                    " GROUP BY " + groups + " ORDER BY " + groups + " LIMIT " + std::to_string(kChartGroups + 1);
  auto failed = [](const Error& e) {
    Error wrapped = e.wrap("Failed to chart rows");
    return fail(e.code().empty() ? wrapped.withCode("CHART_FAILED") : wrapped);
  };
  auto rows = db.query(sql, where.params);
  if (!rows) return failed(rows.error());
  watch.watch(rows->interrupter());

  ChartAnswer answer;
  json::JsonWriter out(answer.groupsJson);
  out.beginArray();
  for (int64_t kept = 0;; ++kept) {
    auto row = rows->next();
    if (!row) return failed(row.error());
    if (!*row) break;
    if (kept == kChartGroups) {
      answer.truncated = true;
      break;
    }
    const auto& stmt = rows->stmt();
    out.beginArray();
    for (int i = 0; i < stmt.columnCount(); ++i) writeCellJson(out, stmt, i, false);
    out.endArray();
  }
  out.endArray();
  return answer;
}

}  // namespace tessaly
