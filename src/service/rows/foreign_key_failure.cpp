#include "service/rows/foreign_key_failure.hpp"

#include <algorithm>
#include <map>

#include <boost/json/serialize.hpp>

#include "service/rows/foreign_keys.hpp"
#include "service/rows/row_filters.hpp"
#include "service/sqlite/quote.hpp"

namespace tessaly {
namespace {

bool isForeignKeyFailure(const Error& e) {
  // The kind alone is too broad: a batch item whose key matches no row is also a Constraint error.
  return e.is(ErrorKind::Constraint) && e.message().find("FOREIGN KEY constraint failed") != std::string::npos;
}

// "a = 1, b = 'x'" for the key's columns as the write gave them.
std::string valuesText(const std::vector<std::string>& columns, const boost::json::object& data,
                       const std::string& prefix) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    // at() throws for an absent column, so the caller must have checked that data holds each one,
    // as missingParent does.
    out += prefix + c + " = " + boost::json::serialize(data.at(c));
  }
  return out;
}

// Whether `parent` holds a row whose `refColumns` equal the key's values in `data`.
Result<bool> parentHas(sqlite::Database& db, const ForeignKey& key, const boost::json::object& data) {
  std::string where;
  std::vector<sqlite::Value> params;
  // Position i pairs the key's column with the one it points at, so a two-column key gives WHERE x
  // = ? AND y = ?.
  for (size_t i = 0; i < key.columns.size() && i < key.refColumns.size(); ++i) {
    where += (where.empty() ? " WHERE " : " AND ") + sqlite::quoteIdent(key.refColumns[i]) + " = ?";
    auto value = valueFromJson(data.at(key.columns[i]));
    if (!value) return fail(value.error());
    params.push_back(std::move(*value));
  }
  auto rows = db.query("SELECT 1 FROM " + sqlite::quoteIdent(key.refTable) + where + " LIMIT 1", params);
  if (!rows) return fail(rows.error());
  auto row = rows->next();
  if (!row) return fail(row.error());
  return *row;
}

// The first key of `table` the written values break, in words; "" when none is found.
std::string missingParent(sqlite::Database& db, const TableLinks& links, const boost::json::object& data) {
  for (const auto& key : links.references) {
    // SQLite does not enforce a key with a NULL in it, and a column the write left out has no
    // value to look up, so either one skips the key.
    bool given = std::all_of(key.columns.begin(), key.columns.end(), [&](const std::string& c) {
      const auto* v = data.if_contains(c);
      return v && !v->is_null();
    });
    if (!given) continue;
    auto has = parentHas(db, key, data);
    // A failed lookup proves nothing about the parent, so it is passed over like a parent that was
    // found.
    if (!has || *has) continue;
    std::string parentCols;
    for (const auto& c : key.refColumns) parentCols += (parentCols.empty() ? "" : ", ") + c;
    return valuesText(key.columns, data, "") + ": " + key.refTable + " has no row with that " + parentCols;
  }
  return "";
}

}  // namespace

Error explainForeignKeyFailure(sqlite::Database& db, const std::string& table, const boost::json::object& data,
                               const Error& failure) {
  if (!isForeignKeyFailure(failure)) return failure;
  auto links = tableLinks(db, table);
  if (!links) return failure;
  std::string why = data.empty() ? "" : missingParent(db, *links, data);
  if (why.empty() && !links->referencedBy.empty()) {
    // A delete, or a change of a key other rows point at.
    std::string pointing;
    for (const auto& key : links->referencedBy) {
      std::string columns;
      // A key on columns a and b of table t reads "t.a, t.b"; a semicolon separates it from the
      // next key.
      for (const auto& c : key.columns) columns += (columns.empty() ? "" : ", ") + key.table + "." + c;
      pointing += (pointing.empty() ? "" : "; ") + columns;
    }
    why = "rows of other tables still point at this row (" + pointing + ")";
  }
  if (why.empty()) return failure;
  return Error(failure.kind(), "Foreign key broken: " + why, failure.code());
}

Result<std::vector<ForeignKeyViolation>> foreignKeyViolations(sqlite::Database& db) {
  auto rows = db.query("PRAGMA foreign_key_check");
  if (!rows) return fail(rows.error());
  // Grouped by child and parent table: two keys of one table into the same parent share a count.
  std::map<std::pair<std::string, std::string>, int64_t> counts;
  for (;;) {
    auto row = rows->next();
    if (!row) return fail(row.error());
    if (!*row) break;
    const auto& s = rows->stmt();
    // Column 0 is the child table and column 2 the parent; column 1, the rowid, is not needed for
    // counting.
    ++counts[{std::string(s.columnText(0)), std::string(s.columnText(2))}];
  }
  std::vector<ForeignKeyViolation> out;
  for (const auto& [names, count] : counts) out.push_back({names.first, names.second, count});
  return out;
}

}  // namespace tessaly
