/*
 * Counts how often the values of one column occur among the filtered rows and returns the most
 * frequent ones. The engine groups, sorts and limits; the loop turns each group into JSON and adds
 * up its count. Rows outside the listed groups are found by subtraction: with 100 rows and 90
 * listed, others is 10.
 */
#include "service/rows/facets.hpp"

#include <algorithm>

#include "json/writer.hpp"
#include "service/rows/cell_value.hpp"
#include "service/sqlite/quote.hpp"

namespace tessaly {

Result<Facet> countFacet(sqlite::Database& db, const std::string& table, const std::string& column,
                         const WhereFragment& where, int64_t rows, QueryWatch& watch) {
  // A filter that carries an error is refused before any SQL is built from it.
  if (where.unbindable) return fail(*where.unbindable);
  std::string quoted = sqlite::quoteIdent(column);
  std::string sql = "SELECT v, c FROM (SELECT " + quoted + " AS v, count(*) AS c FROM " + sqlite::quoteIdent(table) +
                    where.sql + " GROUP BY " + quoted + ") ORDER BY c DESC, v LIMIT " + std::to_string(kFacetValues);
  auto groups = db.query(sql, where.params);
  if (!groups) return fail(groups.error());
  watch.watch(groups->interrupter());
  Facet facet{column, {}, 0};
  int64_t listed = 0;
  for (;;) {
    auto row = groups->next();
    if (!row) return fail(row.error());
    if (!*row) break;
    const auto& stmt = groups->stmt();
    FacetValue value;
    {
      // The inner block ends the writer's life before `value` is moved into the list.
      json::JsonWriter out(value.json);
      writeCellJson(out, stmt, 0, false);
    }
    value.count = stmt.columnInt(1);
    listed += value.count;
    facet.values.push_back(std::move(value));
  }
  // The count may be of an older state of the file than the groups: never below zero.
  facet.others = std::max<int64_t>(0, rows - listed);
  return facet;
}

}  // namespace tessaly
