// DBHandler: the row listing with filters, sorting and paging, and row
// insert, update and delete.
#include <algorithm>
#include <charconv>
#include <limits>

#include "handler/db_handler.hpp"
#include "handler/failure.hpp"
#include "handler/field_filters.hpp"
#include "handler/row_filters.hpp"
#include "handler/row_json.hpp"
#include "json/reader.hpp"
#include "http/json_response.hpp"
#include "service/count_cache.hpp"
#include "service/query_watch.hpp"
#include "service/sorted_pages.hpp"
#include "service/sqlite/quote.hpp"
#include "util/cancel.hpp"
#include "util/log.hpp"

namespace tessaly {
namespace {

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

// The name under which the row id of `columns`' table can be read, or ""
// when columns shadow all of rowid, _rowid_ and oid.
std::string rowidName(const std::vector<TableInfo>& columns) {
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    bool shadowed = std::any_of(columns.begin(), columns.end(),
                                [&](const TableInfo& c) { return equalsIgnoreCase(c.Name, name); });
    if (!shadowed) return name;
  }
  return "";
}

// A page statement with its parameters.
struct PageQuery {
  std::string sql;
  std::vector<sqlite::Value> params;
};

// Offsets up to this are served by the engine's top-N sort; deeper pages
// number the sorted keys instead, whose merge sort does not slow down with
// depth (a top-N sort keeps every skipped key in a temporary b-tree).
constexpr int64_t kTopNOffsetLimit = 10'000;

// For an ordinary rowid table, a sorted page sorts only the sort key and the
// row id, then reads the page's rows by row id: the engine would otherwise
// sort whole rows. The row id breaks ties everywhere, so consecutive pages
// over equal values neither repeat nor skip rows. A page past the middle is
// taken from the other end (the reverse of (key, rowid) is exactly the
// descending order), and a deep page numbers the keys with row_number().
// The name under which `table`'s row id can be read when it is an ordinary
// rowid table (not a view, a virtual or a WITHOUT ROWID table); "" otherwise.
std::string rowidOfTable(sqlite::Database& db, const std::string& table) {
  auto summaries = DatabaseManager::ListTableSummaries(db);
  if (!summaries) return "";
  auto it = std::find_if(summaries->begin(), summaries->end(), [&](const TableSummary& t) { return t.Name == table; });
  if (it == summaries->end() || it->Type != "table" || it->WithoutRowID) return "";
  auto columns = DatabaseManager::GetTableSchema(db, table);
  if (!columns || columns->empty()) return "";
  return rowidName(*columns);
}

std::optional<PageQuery> rowidPageQuery(const std::string& rowid, const std::string& table, const WhereFragment& where,
                                        const std::string& sortBy, const std::string& direction, int64_t offset,
                                        int64_t pageSize, int64_t total) {
  if (rowid.empty() || offset >= total) return std::nullopt;

  int64_t wanted = std::min(pageSize, total - offset);
  bool reverse = offset > total - offset - wanted;
  int64_t from = reverse ? total - offset - wanted : offset;
  std::string innerDirection = reverse ? (direction == "asc" ? "desc" : "asc") : direction;
  auto orderBy = [&](const std::string& dir) {
    return " ORDER BY " + sqlite::quoteIdent(sortBy) + " " + dir + ", " + rowid + " " + dir;
  };
  std::string quoted = sqlite::quoteIdent(table);
  PageQuery page;
  page.params = where.params;
  std::string keys;
  if (from <= kTopNOffsetLimit) {
    keys = "SELECT " + rowid + " FROM " + quoted + where.sql + orderBy(innerDirection) + " LIMIT ? OFFSET ?";
    page.params.emplace_back(wanted);
    page.params.emplace_back(from);
  } else {
    keys = "SELECT k FROM (SELECT " + rowid + " AS k, row_number() OVER (" + orderBy(innerDirection).substr(1) +
           ") AS n FROM " + quoted + where.sql + ") WHERE n > ? AND n <= ?";
    page.params.emplace_back(from);
    page.params.emplace_back(from + wanted);
  }
  page.sql = "SELECT * FROM " + quoted + " WHERE " + rowid + " IN (" + keys + ")" + orderBy(direction);
  return page;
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

std::vector<std::string> writableColumns(const std::vector<TableInfo>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) {
    if (c.Writable && !c.Generated && c.Hidden == 0) out.push_back(c.Name);
  }
  return out;
}

std::string forbiddenColumns(const boost::json::object& data, const std::vector<std::string>& writable) {
  std::string out;
  for (const auto& member : data) {
    if (std::find(writable.begin(), writable.end(), std::string_view(member.key())) != writable.end()) continue;
    if (!out.empty()) out += ", ";
    out += member.key().empty() ? std::string_view("\"\"") : std::string_view(member.key());
  }
  return out;
}

// Checks shared by insert and update: data present, schema readable, columns
// writable. Writes the refusal and returns false when one fails.
bool checkData(http::ResponseWriter& w, const boost::json::object& data, const Result<std::vector<TableInfo>>& schema,
               const char* schemaLog, const std::string& table) {
  if (data.empty()) {
    response::Error(w, 400, "data is required");
    return false;
  }
  if (!schema) {
    logf(schemaLog, table, schema.error());
    answerFailure(w, schema.error(), 500, "Failed to get table schema");
    return false;
  }
  auto writable = writableColumns(*schema);
  if (writable.empty()) {
    response::Error(w, 400, "Table has no writable columns");
    return false;
  }
  if (auto forbidden = forbiddenColumns(data, writable); !forbidden.empty()) {
    response::Error(w, 400, "Attempted to write read-only columns: " + forbidden);
    return false;
  }
  return true;
}

// Binds the data values in member order; the first unbindable one fails the statement.
Result<std::vector<sqlite::Value>> dataValues(const boost::json::object& data) {
  std::vector<sqlite::Value> values;
  for (const auto& member : data) {
    auto value = valueFromJson(member.value());
    if (!value) return fail(value.error().wrap("column " + std::string(member.key())));
    values.push_back(std::move(*value));
  }
  return values;
}

// Runs one change through the file's write gate; the wait for the gate ends
// early when the client goes away.
Result<sqlite::ExecResult> run(sqlite::Database& db, const http::Request& r, const std::string& sql,
                               Result<std::vector<sqlite::Value>> params, const WhereFragment* where = nullptr) {
  if (!params) return fail(params.error());
  if (where) {
    if (where->unbindable) return fail(*where->unbindable);
    params->insert(params->end(), where->params.begin(), where->params.end());
  }
  return db.write(sql, *params, r.clientGoneProbe);
}

// The filter fields as typed ("f.<column>" and "q", see field_filters.hpp),
// added to `where`. False once a 400 answer is written.
bool addFieldFilters(http::Request& r, http::ResponseWriter& w, sqlite::Database& db, const std::string& table,
                     WhereFragment& where) {
  const auto& params = r.queryParams();
  bool any = std::any_of(params.begin(), params.end(), [](const auto& p) { return p.first.starts_with("f.") || p.first == "q"; });
  if (!any) return true;
  auto badFilter = [&](const std::string& message) {
    response::JSON(w, 400, [&](json::JsonWriter& j) {
      j.beginObject().key("error").string(message).key("code").string("INVALID_FILTER").endObject();
    });
    return false;
  };
  auto schema = DatabaseManager::GetTableSchema(db, table);
  if (!schema) {
    logf("Get schema(%s): %v", table, schema.error());
    answerFailure(w, schema.error(), 500, "Failed to get table schema");
    return false;
  }
  for (const auto& [key, text] : params) {
    if (key == "q") {
      appendTextSearch(where, *schema, text);
      continue;
    }
    if (!key.starts_with("f.")) continue;
    std::string column = key.substr(2);
    bool known = std::any_of(schema->begin(), schema->end(), [&](const TableInfo& c) { return c.Name == column; });
    if (!known) return badFilter("Unknown filter column: " + column);
    if (auto ok = appendFieldFilter(where, column, text); !ok) return badFilter(ok.error().message());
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

  int64_t page = parseInteger(r.query("page")).value_or(1);
  if (page < 1) page = 1;
  int64_t pageSize = parseInteger(r.query("pageSize")).value_or(50);
  if (pageSize < 1 || pageSize > 1000) pageSize = 50;
  std::string sortBy = r.query("sortBy");
  std::string sortOrder = r.query("sortOrder");
  for (char& c : sortOrder) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string direction = sortOrder == "desc" ? "desc" : "asc";

  WhereFragment where;
  if (std::string filters = r.query("filters"); !filters.empty()) {
    auto conditions = parseFilterConditions(filters);
    if (!conditions) {
      response::Error(w, 400, "Invalid filters JSON");
      return;
    }
    where = buildWhereV2(*conditions);
  }
  if (!addFieldFilters(r, w, *db, table, where)) return;

  // Everything below stops when the client goes away: a page turned again
  // before a long sort finished must not keep a thread busy.
  CancelScope scope(nullptr, std::nullopt, r.clientGoneProbe);
  QueryWatch watch(scope);
  std::string quoted = sqlite::quoteIdent(table);
  auto counted = CountCache::shared().get(*db, table, where.sql, where.params, [&]() -> Result<int64_t> {
    auto rows = db->query("SELECT count(*) FROM " + quoted + where.sql, where.params);
    if (rows) watch.watch(rows->interrupter());
    Result<bool> row = rows ? rows->next() : Result<bool>(std::unexpected(rows.error()));
    if (!row) return fail(row.error());
    if (!*row) return fail(Error(ErrorKind::Internal, "sql: no rows in result set"));
    return rows->stmt().columnInt(0);
  });
  if (!counted) {
    logf("CountRows(%s): %v", table, counted.error());
    answerFailure(w, counted.error(), 500, "Failed to count rows");
    return;
  }
  int64_t total = *counted;

  int64_t offset = pageOffset(page, pageSize);
  std::string rowid = sortBy.empty() ? "" : rowidOfTable(*db, table);
  std::optional<PageQuery> query;
  std::optional<sqlite::ChangeStamp> listedAt;  // the page comes from a kept sorted list of that state
  if (!rowid.empty()) {
    auto sorted = SortedPages::shared().page(*db, watch, {table, rowid, sortBy, direction, where.sql, where.params},
                                             offset, pageSize, total);
    if (sorted) {
      query = PageQuery{std::move(sorted->sql), std::move(sorted->params)};
      listedAt = sorted->stamp;
    } else {
      query = rowidPageQuery(rowid, table, where, sortBy, direction, offset, pageSize, total);
    }
  }
  if (!query) {
    query = PageQuery{"SELECT * FROM " + quoted + where.sql + buildOrderBy(sortBy, direction) + " LIMIT ? OFFSET ?",
                      where.params};
    // Past the end there is nothing to read: LIMIT 0 ends the statement before any sorting.
    query->params.emplace_back(offset >= total ? 0 : pageSize);
    query->params.emplace_back(offset);
  }

  std::string rowsJson;
  RowPageProblems problems;
  auto watched = [&](sqlite::Rows& rows) { watch.watch(rows.interrupter()); };
  {
    json::JsonWriter rowsWriter(rowsJson);
    writeRowObjects(rowsWriter, *db, query->sql, query->params, &problems, watched);
  }
  // The file changed after the list was read: this page is read again the plain way.
  if (listedAt && !problems.query && !problems.iteration && !SortedPages::unchanged(*db, *listedAt)) {
    query = rowidPageQuery(rowid, table, where, sortBy, direction, offset, pageSize, total);
    rowsJson.clear();
    problems = RowPageProblems{};
    json::JsonWriter rowsWriter(rowsJson);
    writeRowObjects(rowsWriter, *db, query->sql, query->params, &problems, watched);
  }
  if (problems.query) {
    logf("QueryRows(%s): %v", table, *problems.query);
    answerFailure(w, *problems.query, 500, "Failed to query rows");
    return;
  }
  // A page cut short (a damaged page, a lock) is no page: never answer it as complete.
  if (problems.iteration) {
    logf("Rows iteration error: %v", *problems.iteration);
    answerFailure(w, *problems.iteration, 500, "Failed to query rows");
    return;
  }

  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("columns").beginArray();
    for (const auto& name : problems.columns) j.string(name);
    j.endArray().key("rows").raw(rowsJson);
    if (!problems.blobs.empty()) writeBlobCells(j.key("blobs"), problems.blobs);
    j.key("total").integer(total).key("page").integer(page).key("pageSize").integer(pageSize).endObject();
  });
}

void DBHandler::InsertRow(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  auto body = readBody(r.body);
  auto data = body ? objectMember(*body, "data") : std::nullopt;
  if (!data) {
    response::Error(w, 400, "Invalid request body");
    return;
  }
  auto schema = DatabaseManager::GetTableSchema(*db, table);
  if (!checkData(w, *data, schema, "Insert schema(%s): %v", table)) return;

  std::string columns, placeholders;
  for (const auto& member : *data) {
    if (!columns.empty()) {
      columns += ", ";
      placeholders += ", ";
    }
    columns += sqlite::quoteIdent(member.key());
    placeholders += "?";
  }
  auto result = run(*db, r, "INSERT INTO " + sqlite::quoteIdent(table) + " (" + columns + ") VALUES (" + placeholders + ")",
                    dataValues(*data));
  if (!result) {
    logf("Insert(%s): %v", table, result.error());
    answerFailure(w, result.error(), 500, "Failed to insert row");
    return;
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
  if (!data || !filters) {
    response::Error(w, 400, "Invalid request body");
    return;
  }
  auto schema = DatabaseManager::GetTableSchema(*db, table);
  if (!checkData(w, *data, schema, "Update schema(%s): %v", table)) return;

  std::string assignments;
  for (const auto& member : *data) {
    if (!assignments.empty()) assignments += ", ";
    assignments += sqlite::quoteIdent(member.key()) + " = ?";
  }
  WhereFragment where = buildWhereFilters(*filters, *schema);
  if (where.sql.empty()) {
    response::Error(w, 400, "No valid filters provided");
    return;
  }
  auto result = run(*db, r, "UPDATE " + sqlite::quoteIdent(table) + " SET " + assignments + where.sql, dataValues(*data),
                    &where);
  if (!result) {
    logf("Update(%s): %v", table, result.error());
    answerFailure(w, result.error(), 500, "Failed to update rows");
    return;
  }
  writeCount(w, 200, "updated", result->changes);
}

void DBHandler::DeleteRow(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  auto body = readBody(r.body);
  auto filters = body ? objectMember(*body, "filters") : std::nullopt;
  if (!filters) {
    response::Error(w, 400, "Invalid request body");
    return;
  }
  auto schema = DatabaseManager::GetTableSchema(*db, table);
  if (!schema) {
    logf("Delete schema(%s): %v", table, schema.error());
    answerFailure(w, schema.error(), 500, "Failed to get table schema");
    return;
  }
  WhereFragment where = buildWhereFilters(*filters, *schema);
  if (where.sql.empty()) {
    response::Error(w, 400, "No valid filters provided");
    return;
  }
  auto result = run(*db, r, "DELETE FROM " + sqlite::quoteIdent(table) + where.sql, std::vector<sqlite::Value>{}, &where);
  if (!result) {
    logf("Delete(%s): %v", table, result.error());
    answerFailure(w, result.error(), 500, "Failed to delete rows");
    return;
  }
  writeCount(w, 200, "deleted", result->changes);
}

}  // namespace tessaly
