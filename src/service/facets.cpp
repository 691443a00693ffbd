/*
 * Counts how often each value of one column occurs among the rows that pass a filter, listing the
 * most frequent values and folding the remainder into a single total.
 */
#include "service/facets.hpp"

#include "json/writer.hpp"
#include "service/cell_value.hpp"
#include "service/sqlite/quote.hpp"

namespace tessaly {

Result<Facet> countFacet(sqlite::Database& db, const std::string& table, const std::string& column,
                         const WhereFragment& where, QueryWatch& watch) {
  if (where.unbindable) return fail(*where.unbindable);
  std::string quoted = sqlite::quoteIdent(column);
  // Window functions see every group before ORDER BY and LIMIT keep the top.
  std::string sql = "SELECT v, c, count(*) OVER (), sum(c) OVER () FROM (SELECT " + quoted + " AS v, count(*) AS c FROM " +
                    sqlite::quoteIdent(table) + where.sql + " GROUP BY " + quoted +
                    ") ORDER BY c DESC, v LIMIT " + std::to_string(kFacetValues);
  auto rows = db.query(sql, where.params);
  if (!rows) return fail(rows.error());
  watch.watch(rows->interrupter());
  // Both totals stay 0 when no row matches, since they arrive only on result rows.
  Facet facet{column, {}, 0, 0};
  int64_t rowsListed = 0, rowsInAll = 0;
  for (;;) {
    auto row = rows->next();
    if (!row) return fail(row.error());
    if (!*row) break;
    const auto& stmt = rows->stmt();
    FacetValue value;
    {
      json::JsonWriter out(value.json);
      writeCellJson(out, stmt, 0, false);
    }
    value.count = stmt.columnInt(1);
    facet.distinct = stmt.columnInt(2);
    rowsInAll = stmt.columnInt(3);
    rowsListed += value.count;
    facet.values.push_back(std::move(value));
  }
  // The window sum covers the unlisted groups too: groups of 50, 30 and 20 with the first two
  // listed leave 100 - 80 = 20.
  facet.others = rowsInAll - rowsListed;
  return facet;
}

}  // namespace tessaly
