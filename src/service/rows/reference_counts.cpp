/*
 * Counts the rows pointing at one row by turning each incoming foreign key into a row listing
 * request and counting that listing. The first listing or count that fails ends the whole call.
 */
#include "service/rows/reference_counts.hpp"

#include "service/rows/row_listing.hpp"

namespace tessaly {

Result<std::vector<ReferenceCount>> countReferences(sqlite::Database& db, TableCaches& caches, const std::string& table,
                                                    const std::map<std::string, std::string>& values,
                                                    QueryWatch& watch) {
  auto links = tableLinks(db, table);
  if (!links) return fail(links.error());
  std::vector<ReferenceCount> out;
  for (auto& key : links->referencedBy) {
    RowsRequest request;
    request.table = key.table;
    bool complete = key.columns.size() == key.refColumns.size();
    for (size_t i = 0; complete && i < key.columns.size(); ++i) {
      auto value = values.find(key.refColumns[i]);
      complete = value != values.end();
      // A key column customer_id whose target value is "=7" becomes the parameter f.customer_id
      // with the text "=7".
      if (complete) request.params.emplace_back("f." + key.columns[i], value->second);
    }
    // key is moved from here on, so later code must use entry.key; the request already has its own
    // copy of the table name.
    ReferenceCount entry{std::move(key), 0};
    if (complete) {
      auto listing = checkedListing(db, caches, request);
      if (!listing) return fail(listing.error());
      auto count = countListedRows(db, caches, *listing, watch);
      if (!count) return fail(count.error().wrap("count rows of " + entry.key.table));
      entry.count = *count;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tessaly
