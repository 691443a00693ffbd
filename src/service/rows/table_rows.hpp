// A table's rows as the row endpoints see them: the listing (filters, sort,
// paging, the count), and the insert of a single row. Names
// enter SQL text quoted; every value is a bound parameter; every change goes
// through the file's write gate.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "service/caches/table_caches.hpp"
#include "service/files/database_manager.hpp"
#include "service/history/change_recorder.hpp"
#include "service/rows/query_watch.hpp"
#include "service/rows/row_filters.hpp"
#include "service/rows/row_json.hpp"
#include "service/rows/sort_keys.hpp"
#include "util/error.hpp"

namespace tessaly {

// One page of a table's rows, as asked for.
struct RowListing {
  std::string table;
  WhereFragment where;
  std::vector<SortKey> sort;  // none: the table's own order
  int64_t offset = 0;
  int64_t pageSize = 50;
  // How the table's row id is read (TableColumns::rowid, schema_cache.hpp);
  // "" reads a sorted page without it. Unsorted pages do not use it.
  std::string rowid;
  // "*", or "*, rowid" for a table whose rows are addressed by their row id.
  std::string select = "*";
};

// A page read: its rows as a JSON array of row objects, and what went wrong.
struct RowPage {
  std::string rowsJson;
  RowPageProblems problems;
};

// Whether `params` hold filter fields ("f.<column>" or "q").
bool hasFieldFilters(const std::vector<std::pair<std::string, std::string>>& params);

// The filter fields as typed ("f.<column>" and "q" among `params`, see
// field_filters.hpp) on a table of `columns`, added to `where`. An unknown
// column or a malformed field fails with InvalidInput.
[[nodiscard]] Status addFieldFilters(const std::vector<TableInfo>& columns,
                                     const std::vector<std::pair<std::string, std::string>>& params,
                                     WhereFragment& where);

// The number of rows the listing's filter keeps (kept per file state, see
// count_cache.hpp). Its statement is stopped through `watch`.
[[nodiscard]] Result<int64_t> countListedRows(sqlite::Database& db, TableCaches& caches, const RowListing& listing,
                                              QueryWatch& watch);

// The rows [offset, offset + pageSize) of a listing whose filter keeps
// `total` rows. A sort of an ordinary rowid table (listing.rowid set) sorts
// only keys and row ids and breaks ties by row id, so pages neither repeat
// nor skip rows.
RowPage readRowPage(sqlite::Database& db, TableCaches& caches, const RowListing& listing, int64_t total,
                    QueryWatch& watch);

// The first page of a table in its own order, without counting; `withRowid`
// adds each row's "rowid" (TableColumns::keyedByRowid).
RowPage readFirstRows(sqlite::Database& db, const std::string& table, int64_t pageSize, bool withRowid = false);

// Whether `data` (column -> value) may be written to a table of `columns`:
// InvalidInput with the reason for the caller when it may not.
[[nodiscard]] Status checkRowData(const boost::json::object& data, const std::vector<TableInfo>& columns);

// Inserts one row; waits for the file's write gate until `stop` (may be
// null) says to give up, and is recorded to `recording`
// (change_recorder.hpp) as an "insert". Updates and deletes: row_write.hpp.
[[nodiscard]] Result<sqlite::ExecResult> insertRow(sqlite::Database& db, const std::string& table,
                                                   const boost::json::object& data, const std::function<bool()>& stop,
                                                   const Recording& recording = {});

}  // namespace tessaly
