// The WHERE pieces of the row endpoints. Names enter SQL text
// quoted; every value is a bound parameter.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "service/files/database_manager.hpp"
#include "service/sqlite/value.hpp"
#include "util/error.hpp"

namespace tessaly {

struct FilterCondition {
  std::string column;
  std::string op;  // "eq", "neq", "nieq", "contains"; anything else means equality
  std::string value;
};

// Empty, or " WHERE " and the clauses joined with " AND ", with its parameters.
struct WhereFragment {
  std::string sql;
  std::vector<sqlite::Value> params;
  // A parameter that cannot be bound (a nested object or array); the
  // statement using this fragment must fail.
  std::optional<Error> unbindable;
  // The key cannot address a row of this table at all (a row id asked of a
  // table without one); the write is refused with this error.
  std::optional<Error> refused;
};

// The list form of the row listing's "filters" parameter: a JSON array of
// records with text members "column", "operator", "value".
[[nodiscard]] Result<std::vector<FilterCondition>> parseFilterConditions(std::string_view json);

WhereFragment buildWhereV2(const std::vector<FilterCondition>& conditions);

// The key filter of update and delete: each member naming a column of the
// table (exactly) demands equality; other members are dropped. The member
// "rowid", when no column has that name, addresses the row by its row id:
// `rowid` is the name the table's row id is read under ("" for a view or a
// WITHOUT ROWID table, where such a key is refused).
WhereFragment buildWhereFilters(const boost::json::object& filters, const std::vector<TableInfo>& columns,
                                std::string_view rowid = "");

// A JSON value bound by kind: text as TEXT, a number written without
// fraction or exponent that fits 64 bits as INTEGER, other numbers as REAL,
// true/false as 1/0, null as NULL. Objects and arrays cannot be bound.
[[nodiscard]] Result<sqlite::Value> valueFromJson(const boost::json::value& value);

// "\" -> "\\", "%" -> "\%", "_" -> "\_", for LIKE ... ESCAPE '\'.
std::string escapeLike(std::string_view text);

}  // namespace tessaly
