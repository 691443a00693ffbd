// DBHandler: the row listing with filters, sorting and paging, and row
// insert, update and delete.
#include <algorithm>
#include <charconv>
#include <limits>

#include "handler/db_handler.hpp"
#include "handler/download_stream.hpp"
#include "handler/failure.hpp"
#include "http/json_response.hpp"
#include "json/reader.hpp"
#include "service/caches/schema_cache.hpp"
#include "service/rows/facets.hpp"
#include "service/rows/row_listing.hpp"
#include "service/rows/row_write.hpp"
#include "service/rows/table_rows.hpp"
#include "service/rows/view_chart.hpp"
#include "service/rows/view_export.hpp"
#include "util/cancel.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

// Applies to distinct column names. Each of them costs a countFacet call of its own, all within
// one time limit.
constexpr size_t kMaxFacets = 8;
constexpr int64_t kFacetSeconds = 30;  // as the console's default time limit

std::optional<int64_t> parseInteger(std::string_view text) {
  // The number parser does not accept a leading plus, so one is removed: "+5" gives 5. A lone "+",
  // "5x" and a number too large for 64 bits give nothing, while "-1" is returned as it is, so this
  // is no range check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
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
  // An empty object and no value mean different things to the callers: {"filters":null} passes as
  // an empty object, while {"filters":[1]} gives nothing and becomes a 400.
  if (!member || member->is_null()) return boost::json::object{};
  if (!member->is_object()) return std::nullopt;
  return member->get_object();
}

// The listing as the request asks for it: the "sort" parameters in order
// when there are any (each "-column" or "column", see sort_keys.hpp), else
// sortBy and sortOrder; "filters"; the filter fields.
RowsRequest rowsRequest(const http::Request& r, std::string table) {
  RowsRequest request;
  request.table = std::move(table);
  // Unreadable numbers fall back to the defaults without an error: "page=abc" is read as page 1. A
  // number that does parse is handed on unchanged, even when it is negative.
  request.page = parseInteger(r.query("page")).value_or(1);
  request.pageSize = parseInteger(r.query("pageSize")).value_or(50);
  for (const auto& [key, value] : r.queryParams()) {
    if (key == "sort" && !value.empty()) request.sort.push_back(parseSortKey(value));
  }
  // Looks at the keys collected, not at the parameters sent: "?sort=&sortBy=age" has no usable
  // sort key and so still sorts by age. Any sortOrder other than "desc", in either letter case,
  // means ascending.
  if (request.sort.empty()) {
    std::string sortBy = r.query("sortBy");
    if (!sortBy.empty()) request.sort.push_back({sortBy, asciiUpper(r.query("sortOrder")) == "DESC"});
  }
  request.filtersJson = r.query("filters");
  // The full set of parameters goes along, since filter fields are not singled out here.
  request.params = r.queryParams();
  return request;
}

// A refused or failed listing: the caller's mistakes are 400 with their own
// words, anything else the failure's status.
void answerListingFailure(http::ResponseWriter& w, const Error& e) {
  if (e.is(ErrorKind::InvalidInput)) return response::Error(w, 400, e.message(), e.code());
  // The header has to be set before the call below, which writes the answer.
  if (e.is(ErrorKind::Busy)) w.header().set("Retry-After", kRetryAfterSeconds);
  response::Error(w, statusFor(e.kind(), 500), e.message(), e.code());
}

// The table's columns and whether `data` may be written to them. False once
// the refusal is written.
// A table without columns is no table: say so rather than "no key" or "no
// writable columns".
bool knownTable(http::ResponseWriter& w, const std::vector<TableInfo>& schema, const std::string& table) {
  if (!schema.empty()) return true;
  response::Error(w, 404, "No such table: " + table, "NOT_FOUND");
  return false;
}

// Tests run from the cheapest to the most specific: data present, schema readable, table known,
// columns writable. After true the schema holds a value, so the callers use it, and the shape it
// came from, without another test. schemaLog is a log format that must take the table and the
// error, in that order.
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
  if (!knownTable(w, *schema, table)) return false;
  if (auto ok = checkRowData(data, *schema); !ok) {
    response::Error(w, 400, ok.error().message(), ok.error().code());
    return false;
  }
  return true;
}

// The columns of a cached table shape, or why they could not be read.
Result<std::vector<TableInfo>> columnsOf(const Result<std::shared_ptr<const TableColumns>>& shape) {
  // The columns are returned as a copy, so changing them does not touch the cached shape, which
  // other requests may share.
  if (!shape) return std::unexpected(shape.error());
  return (*shape)->columns;
}

// Refuses a key that cannot address a row of the table; false when it was refused.
bool usableKey(http::ResponseWriter& w, const WhereFragment& key) {
  // A refusal goes first because it carries its own message and code. An empty condition picks out
  // no row, and a write without one could reach the whole table.
  if (key.refused) {
    response::Error(w, 400, key.refused->message(), key.refused->code());
    return false;
  }
  if (key.sql.empty()) {
    response::Error(w, 400, "No valid filters provided", "NO_ROW_KEY");
    return false;
  }
  return true;
}

void writeCount(http::ResponseWriter& w, int status, const char* key, int64_t count) {
  response::JSON(w, status, [&](json::JsonWriter& j) { j.beginObject().key(key).integer(count).endObject(); });
}

}  // namespace

void DBHandler::GetRows(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  // Stopped when the client goes away: a page turned again before a long
  // sort finished must not keep a thread busy.
  CancelScope scope(nullptr, std::nullopt, r.clientGoneProbe);
  // The watch is built on the scope and is what the query gets, so the scope must outlive it; the
  // order of these declarations sees to that.
  QueryWatch watch(scope);
  auto answer = listRows(*db, *caches_, rowsRequest(r, table), watch);
  if (!answer) return answerListingFailure(w, answer.error());
  const auto& problems = answer->rows.problems;
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("columns").beginArray();
    for (const auto& name : problems.columns) j.string(name);
    // The rows arrive as finished JSON text and are inserted as they are; writing them as a string
    // would quote them a second time.
    j.endArray().key("rows").raw(answer->rows.rowsJson);
    // Both of these members are left out when there is nothing to report, so a client must not
    // count on finding them.
    if (!problems.blobs.empty()) writeBlobCells(j.key("blobs"), problems.blobs);
    if (!problems.dates.empty()) writeDateTexts(j.key("dateTexts"), problems.dates);
    j.key("total").integer(answer->total).key("page").integer(answer->page);
    j.key("pageSize").integer(answer->pageSize).endObject();
  });
}

void DBHandler::ExportRows(http::Request& r, http::ResponseWriter& w) {
  std::string format = r.query("format");
  // The format is checked before the database is looked up and before any output starts. An empty
  // one is allowed and means CSV.
  if (!format.empty() && format != "csv" && format != "json" && format != "sql") {
    return response::Error(w, 400, "Unknown export format: " + format + " (csv, json or sql)", "INVALID_REQUEST");
  }
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  // There is no deadline here, unlike for facets and charts: a large export may take as long as it
  // needs, and the scope ends it only when the client goes away.
  CancelScope scope(nullptr, std::nullopt, r.clientGoneProbe);
  DownloadStream out(w);
  // Unknown names were refused above, so the last case stands for "csv" or no format at all.
  ExportFormat kind = format == "json" ? ExportFormat::Json : format == "sql" ? ExportFormat::Sql : ExportFormat::Csv;
  if (auto done = exportListing(*db, *caches_, rowsRequest(r, table), kind, scope, out); !done) {
    return answerListingFailure(w, done.error());
  }
  // The statement is given back already; the rest goes at the client's speed.
  out.finish();
}

void DBHandler::GetFacets(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  std::vector<std::string> columns;
  for (const auto& [key, value] : r.queryParams()) {
    // Repeated names are dropped and the first order is kept: a, b, a asks for two facets, and the
    // limit below counts two.
    if (key == "column" && std::find(columns.begin(), columns.end(), value) == columns.end()) columns.push_back(value);
  }
  if (columns.empty() || columns.size() > kMaxFacets) {
    return response::Error(w, 400, "Name 1 to " + std::to_string(kMaxFacets) + " columns to facet", "INVALID_FACET");
  }
  auto shape = caches_->schemas.table(*db, table);
  if (!shape) return answerFailure(w, shape.error(), 500, "Failed to get table schema", "SCHEMA_FAILED");
  const auto& schema = (*shape)->columns;
  for (const auto& column : columns) {
    // Names must match exactly, including letter case, although SQLite itself ignores the case of
    // ASCII letters in column names. All names are checked before any counting begins, so one bad
    // name costs no query.
    bool known = std::any_of(schema.begin(), schema.end(), [&](const TableInfo& c) { return c.Name == column; });
    if (!known) return response::Error(w, 400, "Unknown facet column: " + column, "INVALID_FACET");
  }
  RowsRequest request = rowsRequest(r, table);
  // Order has no effect on counts, so the sort keys are dropped before the listing is checked.
  request.sort.clear();
  auto listing = checkedListing(*db, *caches_, request);
  if (!listing) return answerListingFailure(w, listing.error());
  // A reference into listing, which therefore has to stay alive and unmoved until the last facet
  // is counted.
  const WhereFragment& where = listing->where;

  // The console's default time limit bounds all the facets together; a
  // client that leaves stops them.
  CancelScope scope(nullptr, deadlineAfter(std::chrono::seconds(kFacetSeconds)), r.clientGoneProbe);
  QueryWatch watch(scope);
  // The filtered rows are counted once and the number is passed to each countFacet call, so all
  // facets work from the same total.
  auto rows = countListedRows(*db, *caches_, {table, where}, watch);
  if (!rows) {
    logf("CountRows(%s): %v", table, rows.error());
    return answerFailure(w, rows.error(), 500, "Failed to count rows", "COUNT_FAILED");
  }
  std::vector<Facet> facets;
  for (const auto& column : columns) {
    // The first failure ends the request. Nothing has been written by then, because the answer
    // starts only after the last facet, so the client gets a plain error and no partial list.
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
        // The value is already encoded as JSON, so its type survives: the number 5 and the text
        // "5" stay apart.
        j.beginObject().key("value").raw(value.json).key("count").integer(value.count).endObject();
      }
      j.endArray().key("others").integer(facet.others).endObject();
    }
    j.endArray().endObject();
  });
}

void DBHandler::GetChart(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  ChartRequest request;
  request.listing = rowsRequest(r, table);
  request.x = r.query("x");
  request.series = r.query("series");
  // An absent or empty aggregate becomes "count"; the other settings are passed on as given, empty
  // ones included.
  request.aggregate = r.query("agg").empty() ? "count" : r.query("agg");
  request.kind = r.query("kind");
  request.bins = r.query("bins");
  request.unit = r.query("unit");
  for (const auto& [key, value] : r.queryParams()) {
    // y may be repeated. The order is kept and, unlike with facet columns, duplicates are not
    // removed.
    if (key == "y") request.y.push_back(value);
  }
  // Bounded as the facets are: the console's default time limit, or the client leaving.
  CancelScope scope(nullptr, deadlineAfter(std::chrono::seconds(kFacetSeconds)), r.clientGoneProbe);
  QueryWatch watch(scope);
  auto answer = chartListing(*db, *caches_, request, watch);
  if (!answer) {
    // A mistake in the request is answered but not logged; other failures are also written to the
    // log.
    if (!answer.error().is(ErrorKind::InvalidInput)) logf("Chart(%s): %v", table, answer.error());
    return answerListingFailure(w, answer.error());
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) { writeChart(j, request, *answer); });
}

void DBHandler::InsertRow(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  auto body = readBody(r.body);
  // Nothing comes back for an unreadable body and for a "data" of the wrong kind, and both get the
  // same 400. A missing "data" is an empty object instead and is refused by checkData with its own
  // code.
  auto data = body ? objectMember(*body, "data") : std::nullopt;
  if (!data) return response::Error(w, 400, "Invalid request body", "INVALID_BODY");
  // The shape is kept next to the copied columns because its view flag is needed after the insert.
  auto shape = caches_->schemas.table(*db, table);
  auto schema = columnsOf(shape);
  if (!checkData(w, *data, schema, "Insert schema(%s): %v", table)) return;

  auto result = insertRow(*db, table, *data, r.clientGoneProbe, recording(r));
  if (!result) {
    logf("Insert(%s): %v", table, result.error());
    return answerFailure(w, result.error(), 500, "Failed to insert row", "INSERT_FAILED");
  }
  // A view's INSTEAD OF trigger did the insert: the engine counts none, but the row went in.
  int64_t inserted = (*shape)->view ? 1 : result->changes;
  response::JSON(w, 201, [&](json::JsonWriter& j) {
    j.beginObject().key("inserted").integer(inserted).key("lastID").integer(result->lastInsertId).endObject();
  });
}

void DBHandler::UpdateRow(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  auto body = readBody(r.body);
  auto data = body ? objectMember(*body, "data") : std::nullopt;
  // Missing filters pass this point as an empty object; whether they name a row is decided by
  // usableKey further down.
  auto filters = body ? objectMember(*body, "filters") : std::nullopt;
  if (!data || !filters) return response::Error(w, 400, "Invalid request body", "INVALID_BODY");
  auto shape = caches_->schemas.table(*db, table);
  auto schema = columnsOf(shape);
  if (!checkData(w, *data, schema, "Update schema(%s): %v", table)) return;

  // Using schema and shape without a test relies on checkData having returned true just above.
  WhereFragment key = buildWhereFilters(*filters, *schema, (*shape)->rowid);
  if (!usableKey(w, key)) return;
  // The expectations are read from the whole body, not from "data" or "filters", and go to
  // writeRow together with the key, so both are weighed in the one write.
  auto expected = readExpected(*body, *schema);
  if (!expected) return response::Error(w, 400, expected.error().message(), expected.error().code());
  // The key and the expectations are moved into the edit and must not be used after this call.
  auto result = writeRow(*db, table, RowEdit{*data, std::move(key), std::move(*expected), (*shape)->view},
                         r.clientGoneProbe, recording(r));
  if (!result) {
    // The failure of an edit wraps the plain error: the log takes the inner one, while the answer
    // is built from the whole.
    logf("Update(%s): %v", table, result.error().error);
    return answerEditFailure(w, result.error(), "Failed to update rows", "UPDATE_FAILED");
  }
  writeCount(w, 200, "updated", *result);
}

void DBHandler::DeleteRow(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  auto body = readBody(r.body);
  auto filters = body ? objectMember(*body, "filters") : std::nullopt;
  if (!filters) return response::Error(w, 400, "Invalid request body", "INVALID_BODY");
  auto shape = caches_->schemas.table(*db, table);
  // checkData cannot be used here because it refuses empty data, and a delete has none. The tests
  // for a readable schema and a known table are therefore made separately.
  if (!shape) {
    logf("Delete schema(%s): %v", table, shape.error());
    return answerFailure(w, shape.error(), 500, "Failed to get table schema", "SCHEMA_FAILED");
  }
  const auto& schema = (*shape)->columns;
  if (!knownTable(w, schema, table)) return;
  WhereFragment key = buildWhereFilters(*filters, schema, (*shape)->rowid);
  if (!usableKey(w, key)) return;
  auto expected = readExpected(*body, schema);
  if (!expected) return response::Error(w, 400, expected.error().message(), expected.error().code());
  // The empty first member is what sets this call apart from the one in UpdateRow. checkData
  // refuses empty data there, so an update cannot reach writeRow looking like a delete.
  auto result = writeRow(*db, table, RowEdit{{}, std::move(key), std::move(*expected), (*shape)->view},
                         r.clientGoneProbe, recording(r));
  if (!result) {
    logf("Delete(%s): %v", table, result.error().error);
    return answerEditFailure(w, result.error(), "Failed to delete rows", "DELETE_FAILED");
  }
  writeCount(w, 200, "deleted", *result);
}

}  // namespace tessaly
