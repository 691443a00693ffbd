#include "service/rows/row_listing.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "service/caches/schema_cache.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

// (page - 1) * pageSize, clamped to the largest offset instead of overflowing:
// such a page lies past any table's end either way.
int64_t pageOffset(int64_t page, int64_t pageSize) {
  if (page - 1 > std::numeric_limits<int64_t>::max() / pageSize) return std::numeric_limits<int64_t>::max();
  return (page - 1) * pageSize;
}

// The failure of a step, under the step's code unless the cause has its own.
Error stepFailure(const Error& cause, std::string_view message, std::string_view code) {
  Error e = cause.wrap(message);
  return cause.code().empty() ? e.withCode(code) : e;
}

}  // namespace

Result<RowListing> checkedListing(sqlite::Database& db, TableCaches& caches, const RowsRequest& request) {
  RowListing listing;
  listing.table = request.table;
  int64_t page = std::max<int64_t>(request.page, 1);
  listing.pageSize = request.pageSize < 1 || request.pageSize > 1000 ? 50 : request.pageSize;
  listing.offset = pageOffset(page, listing.pageSize);
  listing.sort = distinctSortKeys(request.sort);

  // The columns, read once (from the schema cache): whether rows carry their
  // row id, and the names a sort or a filter field may use.
  std::optional<Result<std::shared_ptr<const TableColumns>>> shape;
  auto columns = [&]() -> const Result<std::shared_ptr<const TableColumns>>& {
    if (!shape) shape = caches.schemas.table(db, request.table);
    return *shape;
  };
  auto schemaFailure = [&](const Error& e) {
    logf("Get schema(%s): %v", request.table, e);
    return fail(stepFailure(e, "Failed to get table schema", "SCHEMA_FAILED"));
  };

  if (const auto& got = columns(); got && (*got)->keyedByRowid) listing.select = "*, rowid";
  if (!listing.sort.empty()) {
    const auto& got = columns();
    if (!got) return schemaFailure(got.error());
    const auto& known = (*got)->columns;
    for (const auto& key : listing.sort) {
      // As the engine resolves a name: ASCII letters in any case.
      auto named = [&](const TableInfo& c) { return equalsIgnoreCase(c.Name, key.column); };
      if (std::none_of(known.begin(), known.end(), named)) {
        return fail(ErrorKind::InvalidInput, "Unknown sort column: " + key.column, "INVALID_SORT");
      }
    }
    // Without it a sorted page is read the plain way, as for a view.
    listing.rowid = (*got)->rowid;
  }
  if (!request.filtersJson.empty()) {
    auto conditions = parseFilterConditions(request.filtersJson);
    if (!conditions) return fail(ErrorKind::InvalidInput, "Invalid filters JSON", "INVALID_FILTERS");
    listing.where = buildWhereV2(*conditions);
  }
  if (hasFieldFilters(request.params)) {
    const auto& got = columns();
    if (!got) return schemaFailure(got.error());
    if (auto ok = addFieldFilters((*got)->columns, request.params, listing.where); !ok) {
      if (!ok.error().is(ErrorKind::InvalidInput)) return schemaFailure(ok.error());
      return fail(ok.error().withCode("INVALID_FILTER"));
    }
  }
  return listing;
}

Result<RowsAnswer> listRows(sqlite::Database& db, TableCaches& caches, const RowsRequest& request, QueryWatch& watch) {
  auto listing = checkedListing(db, caches, request);
  if (!listing) return fail(listing.error());
  auto total = countListedRows(db, caches, *listing, watch);
  if (!total) {
    logf("CountRows(%s): %v", request.table, total.error());
    return fail(stepFailure(total.error(), "Failed to count rows", "COUNT_FAILED"));
  }
  RowsAnswer answer;
  answer.rows = readRowPage(db, caches, *listing, *total, watch);
  // A page cut short (a damaged page, a lock) is no page: never answer it as complete.
  for (const auto& problem : {answer.rows.problems.query, answer.rows.problems.iteration}) {
    if (problem) {
      logf("QueryRows(%s): %v", request.table, *problem);
      return fail(stepFailure(*problem, "Failed to query rows", "QUERY_FAILED"));
    }
  }
  answer.total = *total;
  answer.page = std::max<int64_t>(request.page, 1);
  answer.pageSize = listing->pageSize;
  return answer;
}

}  // namespace tessaly
