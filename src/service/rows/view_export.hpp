// Every row a table's listing shows (its filters, search and sort, all
// pages) streamed as a file: CSV, JSON or INSERT statements.
#pragma once

#include "service/caches/table_caches.hpp"
#include "service/console/console.hpp"
#include "service/rows/row_listing.hpp"
#include "util/cancel.hpp"

namespace tessaly {

// Streams the rows `request` lists (its page and page size are ignored) to
// `out`. Before the first byte a failure is returned: NotFound (NOT_FOUND)
// for a table that does not exist, the listing's
// refusals (checkedListing), Busy for a lock, the engine's error
// (QUERY_FAILED); after it the stream is broken off. `scope` ends it (the
// reader left).
Status exportListing(sqlite::Database& db, TableCaches& caches, const RowsRequest& request, ExportFormat format,
                     const CancelScope& scope, ExportStream& out);

}  // namespace tessaly
