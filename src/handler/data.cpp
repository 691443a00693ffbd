// DBHandler: the row listing with filters, sorting and paging, and row
// insert, update and delete.
#include <algorithm>
#include <charconv>
#include <limits>

#include "handler/db_handler.hpp"
#include "handler/failure.hpp"
#include "http/json_response.hpp"
#include "json/reader.hpp"
#include "service/facets.hpp"
#include "service/schema_cache.hpp"
#include "service/table_rows.hpp"
#include "util/cancel.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

constexpr size_t kMaxFacets = 8;
constexpr int64_t kFacetSeconds = 30;  // as the console's default time limit

std::optional<int64_t> parseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// (page - 1) * pageSize, clamped to the largest offset instead of overflowing:
// such a page lies past any table's end either way.
int64_t pageOffset(int64_t page, int64_t pageSize) {
  if (page - 1 > std::numeric_limits<int64_t>::max() / pageSize) return std::numeric_limits<int64_t>::max();
  return (page - 1) * pageSize;
}

// Reads a request body into an object; "null" gives an empty object.
std::optional<boost::json::object> readBody(const std::string& body) {
  auto object = json::parseObjectBody(body);
  if (!object) return std::nullopt;
  return std::move(*object);
}

// The object member `name` (any letter case): absent or null gives an empty
// object, another kind is an error.
std::optional<boost::json::object> objectMember(const boost::json::object& body, std::string_view name) {
  const auto* member = json::findMember(body, name);
  if (!member || member->is_null()) return boost::json::object{};
  if (!member->is_object()) return std::nullopt;
  return member->get_object();
}

// The table's columns and row id name, looked up once per request and only
// when something asks (a plain page needs neither).
class ColumnsOnce {
 public:
  ColumnsOnce(sqlite::Database& db, const std::string& table) : db_(db), table_(table) {}
  const Result<std::shared_ptr<const TableColumns>>& get() {
    if (!shape_) shape_ = SchemaCache::shared().table(db_, table_);
    return *shape_;
  }

 private:
  sqlite::Database& db_;
  const std::string& table_;
  std::optional<Result<std::shared_ptr<const TableColumns>>> shape_;
};

// The sort of the listing: the "sort" parameters in order when there are
// any (each "-column" or "column", see sort_keys.hpp; unknown columns are
// refused), else sortBy and sortOrder. False once a 400 answer is written.
bool readSort(http::Request& r, http::ResponseWriter& w, ColumnsOnce& shape, std::vector<SortKey>& sort) {
  for (const auto& [key, value] : r.queryParams()) {
    if (key == "sort" && !value.empty()) sort.push_back(parseSortKey(value));
  }
  if (sort.empty()) {
    std::string sortBy = r.query("sortBy");
    if (!sortBy.empty()) sort.push_back({sortBy, asciiUpper(r.query("sortOrder")) == "DESC"});
    return true;
  }
  sort = distinctSortKeys(std::move(sort));
  const auto& got = shape.get();
  if (!got) {
    answerFailure(w, got.error(), 500, "Failed to get table schema", "SCHEMA_FAILED");
    return false;
  }
  const auto& schema = (*got)->columns;
  for (const auto& key : sort) {
    bool known = std::any_of(schema.begin(), schema.end(), [&](const TableInfo& c) { return c.Name == key.column; });
    if (!known) {
      response::Error(w, 400, "Unknown sort column: " + key.column, "INVALID_SORT");
      return false;
    }
  }
  return true;
}

// The listing's filter: "filters" (a JSON list) and the filter fields as
// typed. False once a 400 or 500 answer is written.
bool readFilter(http::Request& r, http::ResponseWriter& w, const std::string& table, ColumnsOnce& shape,
                WhereFragment& where) {
  if (std::string filters = r.query("filters"); !filters.empty()) {
    auto conditions = parseFilterConditions(filters);
    if (!conditions) {
      response::Error(w, 400, "Invalid filters JSON", "INVALID_FILTERS");
      return false;
    }
    where = buildWhereV2(*conditions);
  }
  if (!hasFieldFilters(r.queryParams())) return true;
  const auto& got = shape.get();
  if (!got) {
    logf("Get schema(%s): %v", table, got.error());
    answerFailure(w, got.error(), 500, "Failed to get table schema", "SCHEMA_FAILED");
    return false;
  }
  if (auto ok = addFieldFilters((*got)->columns, r.queryParams(), where); !ok) {
    if (!ok.error().is(ErrorKind::InvalidInput)) {
      answerFailure(w, ok.error(), 500, "Failed to get table schema", "SCHEMA_FAILED");
      return false;
    }
    response::Error(w, 400, ok.error().message(), "INVALID_FILTER");
    return false;
  }
  return true;
}

// The table's columns and whether `data` may be written to them. False once
// the refusal is written.
bool checkData(http::ResponseWriter& w, const boost::json::object& data, const Result<std::vector<TableInfo>>& schema,
               const char* schemaLog, const std::string& table) {
  if (data.empty()) {
    response::Error(w, 400, "data is required", "DATA_REQUIRED");
    return false;
  }
  if (!schema) {
    logf(schemaLog, table, schema.error());
    answerFailure(w, schema.error(), 500, "Failed to get table schema", "SCHEMA_FAILED");
    return false;
  }
  if (auto ok = checkRowData(data, *schema); !ok) {
    response::Error(w, 400, ok.error().message(), ok.error().code());
    return false;
  }
  return true;
}

void writeCount(http::ResponseWriter& w, int status, const char* key, int64_t count) {
  response::JSON(w, status, [&](json::JsonWriter& j) { j.beginObject().key(key).integer(count).endObject(); });
}

}  // namespace

void DBHandler::GetRows(http::Request& r, http::ResponseWriter& w) {
  RowListing listing;
  auto db = getTableDB(r, w, listing.table);
  if (!db) return;

  int64_t page = parseInteger(r.query("page")).value_or(1);
  if (page < 1) page = 1;
  listing.pageSize = parseInteger(r.query("pageSize")).value_or(50);
  if (listing.pageSize < 1 || listing.pageSize > 1000) listing.pageSize = 50;
  listing.offset = pageOffset(page, listing.pageSize);
  ColumnsOnce shape(*db, listing.table);
  if (!readSort(r, w, shape, listing.sort)) return;
  if (!readFilter(r, w, listing.table, shape, listing.where)) return;
  // Without it a sorted page is read the plain way, as for a view.
  if (!listing.sort.empty()) {
    if (const auto& got = shape.get()) listing.rowid = (*got)->rowid;
  }

  // Everything below stops when the client goes away: a page turned again
  // before a long sort finished must not keep a thread busy.
  CancelScope scope(nullptr, std::nullopt, r.clientGoneProbe);
  QueryWatch watch(scope);
  auto total = countListedRows(*db, listing, watch);
  if (!total) {
    logf("CountRows(%s): %v", listing.table, total.error());
    return answerFailure(w, total.error(), 500, "Failed to count rows", "COUNT_FAILED");
  }
  RowPage rows = readRowPage(*db, listing, *total, watch);
  if (rows.problems.query) {
    logf("QueryRows(%s): %v", listing.table, *rows.problems.query);
    return answerFailure(w, *rows.problems.query, 500, "Failed to query rows", "QUERY_FAILED");
  }
  // A page cut short (a damaged page, a lock) is no page: never answer it as complete.
  if (rows.problems.iteration) {
    logf("Rows iteration error: %v", *rows.problems.iteration);
    return answerFailure(w, *rows.problems.iteration, 500, "Failed to query rows", "QUERY_FAILED");
  }

  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("columns").beginArray();
    for (const auto& name : rows.problems.columns) j.string(name);
    j.endArray().key("rows").raw(rows.rowsJson);
    if (!rows.problems.blobs.empty()) writeBlobCells(j.key("blobs"), rows.problems.blobs);
    if (!rows.problems.dates.empty()) writeDateTexts(j.key("dateTexts"), rows.problems.dates);
    j.key("total").integer(*total).key("page").integer(page).key("pageSize").integer(listing.pageSize).endObject();
  });
}

void DBHandler::GetFacets(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  std::vector<std::string> columns;
  for (const auto& [key, value] : r.queryParams()) {
    if (key == "column" && std::find(columns.begin(), columns.end(), value) == columns.end()) columns.push_back(value);
  }
  if (columns.empty() || columns.size() > kMaxFacets) {
    return response::Error(w, 400, "Name 1 to " + std::to_string(kMaxFacets) + " columns to facet", "INVALID_FACET");
  }
  ColumnsOnce shape(*db, table);
  const auto& got = shape.get();
  if (!got) return answerFailure(w, got.error(), 500, "Failed to get table schema", "SCHEMA_FAILED");
  const auto& schema = (*got)->columns;
  for (const auto& column : columns) {
    bool known = std::any_of(schema.begin(), schema.end(), [&](const TableInfo& c) { return c.Name == column; });
    if (!known) return response::Error(w, 400, "Unknown facet column: " + column, "INVALID_FACET");
  }
  WhereFragment where;
  if (!readFilter(r, w, table, shape, where)) return;

  // The console's default time limit bounds all the facets together; a
  // client that leaves stops them.
  CancelScope scope(nullptr, deadlineAfter(std::chrono::seconds(kFacetSeconds)), r.clientGoneProbe);
  QueryWatch watch(scope);
  auto rows = countListedRows(*db, {table, where}, watch);
  if (!rows) {
    logf("CountRows(%s): %v", table, rows.error());
    return answerFailure(w, rows.error(), 500, "Failed to count rows", "COUNT_FAILED");
  }
  std::vector<Facet> facets;
  for (const auto& column : columns) {
    auto facet = countFacet(*db, table, column, where, *rows, watch);
    if (!facet) {
      logf("Facet(%s.%s): %v", table, column, facet.error());
      return answerFailure(w, facet.error(), 500, "Failed to count values", "FACET_FAILED");
    }
    facets.push_back(std::move(*facet));
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("facets").beginArray();
    for (const auto& facet : facets) {
      j.beginObject().key("column").string(facet.column).key("values").beginArray();
      for (const auto& value : facet.values) {
        j.beginObject().key("value").raw(value.json).key("count").integer(value.count).endObject();
      }
      j.endArray().key("others").integer(facet.others).endObject();
    }
    j.endArray().endObject();
  });
}

void DBHandler::InsertRow(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  auto body = readBody(r.body);
  auto data = body ? objectMember(*body, "data") : std::nullopt;
  if (!data) return response::Error(w, 400, "Invalid request body", "INVALID_BODY");
  auto schema = DatabaseManager::GetTableSchema(*db, table);
  if (!checkData(w, *data, schema, "Insert schema(%s): %v", table)) return;

  auto result = insertRow(*db, table, *data, r.clientGoneProbe);
  if (!result) {
    logf("Insert(%s): %v", table, result.error());
    return answerFailure(w, result.error(), 500, "Failed to insert row", "INSERT_FAILED");
  }
  response::JSON(w, 201, [&](json::JsonWriter& j) {
    j.beginObject().key("inserted").integer(result->changes).key("lastID").integer(result->lastInsertId).endObject();
  });
}

void DBHandler::UpdateRow(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  auto body = readBody(r.body);
  auto data = body ? objectMember(*body, "data") : std::nullopt;
  auto filters = body ? objectMember(*body, "filters") : std::nullopt;
  if (!data || !filters) return response::Error(w, 400, "Invalid request body", "INVALID_BODY");
  auto schema = DatabaseManager::GetTableSchema(*db, table);
  if (!checkData(w, *data, schema, "Update schema(%s): %v", table)) return;

  WhereFragment key = buildWhereFilters(*filters, *schema);
  if (key.sql.empty()) return response::Error(w, 400, "No valid filters provided", "NO_ROW_KEY");
  auto result = updateRows(*db, table, *data, key, r.clientGoneProbe);
  if (!result) {
    logf("Update(%s): %v", table, result.error());
    return answerFailure(w, result.error(), 500, "Failed to update rows", "UPDATE_FAILED");
  }
  writeCount(w, 200, "updated", result->changes);
}

void DBHandler::DeleteRow(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  auto body = readBody(r.body);
  auto filters = body ? objectMember(*body, "filters") : std::nullopt;
  if (!filters) return response::Error(w, 400, "Invalid request body", "INVALID_BODY");
  auto schema = DatabaseManager::GetTableSchema(*db, table);
  if (!schema) {
    logf("Delete schema(%s): %v", table, schema.error());
    return answerFailure(w, schema.error(), 500, "Failed to get table schema", "SCHEMA_FAILED");
  }
  WhereFragment key = buildWhereFilters(*filters, *schema);
  if (key.sql.empty()) return response::Error(w, 400, "No valid filters provided", "NO_ROW_KEY");
  auto result = deleteRows(*db, table, key, r.clientGoneProbe);
  if (!result) {
    logf("Delete(%s): %v", table, result.error());
    return answerFailure(w, result.error(), 500, "Failed to delete rows", "DELETE_FAILED");
  }
  writeCount(w, 200, "deleted", result->changes);
}

}  // namespace tessaly
