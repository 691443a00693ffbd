#include "service/rows/table_rows.hpp"

#include <algorithm>
#include <limits>

#include "service/caches/count_cache.hpp"
#include "service/caches/sorted_pages.hpp"
#include "service/rows/field_filters.hpp"
#include "service/rows/foreign_key_failure.hpp"
#include "service/sqlite/quote.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

// A page statement with its parameters.
struct PageQuery {
  std::string sql;
  std::vector<sqlite::Value> params;
};

// Offsets up to this are served by the engine's top-N sort; deeper pages
// number the sorted keys instead, whose merge sort does not slow down with
// depth (a top-N sort keeps every skipped key in a temporary b-tree).
constexpr int64_t kTopNOffsetLimit = 10'000;

// For an ordinary rowid table, a sorted page sorts only the sort keys and the
// row id, then reads the page's rows by row id: the engine would otherwise
// sort whole rows. A page past the middle is taken from the other end (the
// reverse of the order is exactly the order with every direction flipped),
// and a deep page numbers the keys with row_number().
std::optional<PageQuery> rowidPageQuery(const std::string& rowid, const RowListing& l, int64_t total) {
  if (rowid.empty() || l.sort.empty() || l.offset >= total) return std::nullopt;

  int64_t wanted = std::min(l.pageSize, total - l.offset);
  bool reverse = l.offset > total - l.offset - wanted;
  int64_t from = reverse ? total - l.offset - wanted : l.offset;
  std::string innerOrder = orderByClause(l.sort, rowid, reverse);
  std::string quoted = sqlite::quoteIdent(l.table);
  PageQuery page;
  page.params = l.where.params;
  std::string keys;
  if (from <= kTopNOffsetLimit) {
    keys = "SELECT " + rowid + " FROM " + quoted + l.where.sql + innerOrder + " LIMIT ? OFFSET ?";
    page.params.emplace_back(wanted);
    page.params.emplace_back(from);
  } else {
    keys = "SELECT k FROM (SELECT " + rowid + " AS k, row_number() OVER (" + innerOrder.substr(1) + ") AS n FROM " +
           quoted + l.where.sql + ") WHERE n > ? AND n <= ?";
    page.params.emplace_back(from);
    page.params.emplace_back(from + wanted);
  }
  page.sql = "SELECT " + l.select + " FROM " + quoted + " WHERE " + rowid + " IN (" + keys + ")" +
             orderByClause(l.sort, rowid);
  return page;
}

RowPage readPage(sqlite::Database& db, const PageQuery& query, QueryWatch* watch) {
  RowPage page;
  auto watched = [&](sqlite::Rows& rows) {
    if (watch) watch->watch(rows.interrupter());
  };
  {
    json::JsonWriter rows(page.rowsJson);
    writeRowObjects(rows, db, query.sql, query.params, &page.problems, watched);
  }
  return page;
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

Result<sqlite::ExecResult> change(sqlite::Database& db, const std::string& sql,
                                  Result<std::vector<sqlite::Value>> params, const std::function<bool()>& stop,
                                  const Recording& recording, const char* kind) {
  if (!params) return fail(params.error());
  return recordedWrite(db, sql, *params, recording, ChangeNote{kind, "", std::nullopt}, stop);
}

}  // namespace

bool hasFieldFilters(const std::vector<std::pair<std::string, std::string>>& params) {
  return std::any_of(params.begin(), params.end(),
                     [](const auto& p) { return p.first.starts_with("f.") || p.first == "q"; });
}

Status addFieldFilters(const std::vector<TableInfo>& columns,
                       const std::vector<std::pair<std::string, std::string>>& params, WhereFragment& where) {
  for (const auto& [key, text] : params) {
    if (key == "q") {
      appendTextSearch(where, columns, text);
      continue;
    }
    if (!key.starts_with("f.")) continue;
    std::string column = key.substr(2);
    bool known = std::any_of(columns.begin(), columns.end(), [&](const TableInfo& c) { return c.Name == column; });
    if (!known) return fail(ErrorKind::InvalidInput, "Unknown filter column: " + column);
    if (auto ok = appendFieldFilter(where, column, text); !ok) return fail(ok.error());
  }
  return {};
}

Result<int64_t> countListedRows(sqlite::Database& db, TableCaches& caches, const RowListing& l, QueryWatch& watch) {
  const WhereFragment& where = l.where;
  return caches.counts.get(db, l.table, where.sql, where.params, [&]() -> Result<int64_t> {
    auto rows = db.query("SELECT count(*) FROM " + sqlite::quoteIdent(l.table) + where.sql, where.params);
    if (!rows) return fail(rows.error());
    watch.watch(rows->interrupter());
    auto row = rows->next();
    if (!row) return fail(row.error());
    if (!*row) return fail(Error(ErrorKind::Internal, "sql: no rows in result set"));
    return rows->stmt().columnInt(0);
  });
}

RowPage readRowPage(sqlite::Database& db, TableCaches& caches, const RowListing& l, int64_t total, QueryWatch& watch) {
  std::string rowid = l.sort.empty() ? "" : l.rowid;
  std::optional<PageQuery> query;
  std::optional<sqlite::ChangeStamp> listedAt;  // the page comes from a kept sorted list of that state
  if (!rowid.empty()) {
    auto sorted = caches.pages.page(db, watch, {l.table, rowid, l.sort, l.where.sql, l.where.params, l.select},
                                    l.offset, l.pageSize, total);
    if (sorted) {
      query = PageQuery{std::move(sorted->sql), std::move(sorted->params)};
      listedAt = sorted->stamp;
    } else {
      query = rowidPageQuery(rowid, l, total);
    }
  }
  if (!query) {
    query = PageQuery{"SELECT " + l.select + " FROM " + sqlite::quoteIdent(l.table) + l.where.sql +
                          orderByClause(l.sort) + " LIMIT ? OFFSET ?",
                      l.where.params};
    // Past the end there is nothing to read: LIMIT 0 ends the statement before any sorting.
    query->params.emplace_back(l.offset >= total ? 0 : l.pageSize);
    query->params.emplace_back(l.offset);
  }

  RowPage page = readPage(db, *query, &watch);
  // The file changed after the list was read: this page is read again the plain way.
  if (listedAt && !page.problems.query && !page.problems.iteration && !SortedPages::unchanged(db, *listedAt)) {
    page = readPage(db, *rowidPageQuery(rowid, l, total), &watch);
  }
  return page;
}

RowPage readFirstRows(sqlite::Database& db, const std::string& table, int64_t pageSize, bool withRowid) {
  std::string select = withRowid ? "*, rowid" : "*";
  return readPage(
      db, {"SELECT " + select + " FROM " + sqlite::quoteIdent(table) + " LIMIT ? OFFSET ?", {pageSize, int64_t{0}}},
      nullptr);
}

Status checkRowData(const boost::json::object& data, const std::vector<TableInfo>& columns) {
  if (data.empty()) return fail(ErrorKind::InvalidInput, "data is required");
  auto writable = writableColumns(columns);
  if (writable.empty()) return fail(ErrorKind::InvalidInput, "Table has no writable columns", "NO_WRITABLE_COLUMNS");
  if (auto forbidden = forbiddenColumns(data, writable); !forbidden.empty()) {
    return fail(ErrorKind::InvalidInput, "Attempted to write read-only columns: " + forbidden, "READ_ONLY_COLUMNS");
  }
  return {};
}

Result<sqlite::ExecResult> insertRow(sqlite::Database& db, const std::string& table, const boost::json::object& data,
                                     const std::function<bool()>& stop, const Recording& recording) {
  std::string columns, placeholders;
  for (const auto& member : data) {
    if (!columns.empty()) {
      columns += ", ";
      placeholders += ", ";
    }
    columns += sqlite::quoteIdent(member.key());
    placeholders += "?";
  }
  auto done =
      change(db, "INSERT INTO " + sqlite::quoteIdent(table) + " (" + columns + ") VALUES (" + placeholders + ")",
             dataValues(data), stop, recording, "insert");
  if (!done) return fail(explainForeignKeyFailure(db, table, data, done.error()));
  return done;
}

}  // namespace tessaly
