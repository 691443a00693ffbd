/*
 * Builds one SELECT from the checked filters, search and sort of a listing and streams its rows in
 * the asked format. The table name and the listing are checked before this function leases its
 * connection; from then on a watchdog can interrupt the query. The statement and its first result
 * are then handed together to the streaming code.
 */
#include "service/rows/view_export.hpp"

#include "service/console/sql_console.hpp"
#include "service/sqlite/quote.hpp"

namespace tessaly {

Status exportListing(sqlite::Database& db, TableCaches& caches, const RowsRequest& request, ExportFormat format,
                     const CancelScope& scope, ExportStream& out) {
  auto tables = caches.schemas.tables(db);
  if (!tables) return fail(tables.error().kind(), "Failed to query rows: " + tables.error().message(), "QUERY_FAILED");
  bool known = false;
  for (const auto& t : **tables) known = known || t.Name == request.table;
  if (!known) return fail(ErrorKind::NotFound, "No such table: " + request.table, "NOT_FOUND");
  auto listing = checkedListing(db, caches, request);
  if (!listing) return fail(listing.error());
  if (listing->where.unbindable) return fail(*listing->where.unbindable);
  auto failed = [](const Error& e) {
    return fail(e.kind(), "Failed to query rows: " + e.message(), e.code().empty() ? "QUERY_FAILED" : e.code());
  };
  auto lease = db.acquire();
  if (!lease) return failed(lease.error());
  // Stopped from here when the reader leaves, as the console's exports are.
  Watchdog watchdog(scope, lease->interrupter());
  auto stmt = lease->conn().prepare("SELECT * FROM " + sqlite::quoteIdent(listing->table) + listing->where.sql +
                                    orderByClause(listing->sort));
  if (!stmt) return failed(stmt.error());
  if (auto bound = stmt->bindAll(listing->where.params); !bound) return failed(bound.error());
  // The first step is taken before streaming starts, so a lock or an engine error met while
  // finding the first row still comes back as a Status.
  Result<bool> first = stmt->step();
  if (!first) return failed(first.error());
  streamRows(out, *stmt, std::move(first), format, listing->table);
  return {};
}

}  // namespace tessaly
