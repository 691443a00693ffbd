/*
 * Turns JSON filters into the text of a WHERE clause and the values to bind to it, along two
 * separate paths. For a listing, parseFilterConditions reads a list of records and buildWhereV2
 * joins them, binding their values as text. For a row key, buildWhereFilters walks one object and
 * binds through valueFromJson, so the JSON kind decides the SQL type. In both, parameters are
 * appended in the order of their "?" marks, which callers rely on when they add their own.
 */
#include "service/rows/row_filters.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/parse.hpp>

#include "json/reader.hpp"
#include "service/sqlite/quote.hpp"

namespace tessaly {

// JSON null gives an empty list, as [] does, but a null item inside the array still becomes a
// condition, with its three members empty. The first malformed item fails the whole call.
Result<std::vector<FilterCondition>> parseFilterConditions(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(json, ec);
  if (ec) return fail(ErrorKind::InvalidInput, ec.message());
  std::vector<FilterCondition> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return fail(ErrorKind::InvalidInput, "filters must be an array");
  for (const auto& item : value.get_array()) {
    FilterCondition condition;
    if (item.is_null()) {
      out.push_back(condition);
      continue;
    }
    if (!item.is_object()) return fail(ErrorKind::InvalidInput, "a filter must be an object");
    const auto& object = item.get_object();
    // The pointers lead into the local condition, so it may be moved into the list only after this
    // loop.
    for (auto [key, field] : {std::pair<const char*, std::string*>{"column", &condition.column},
                              std::pair<const char*, std::string*>{"operator", &condition.op},
                              std::pair<const char*, std::string*>{"value", &condition.value}}) {
      if (auto ok = json::readStringMember(object, key, *field); !ok) return fail(ok.error());
    }
    out.push_back(std::move(condition));
  }
  return out;
}

std::string escapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // The backslash needs escaping too, or one typed by the user would escape the character after
    // it: 50%_a becomes 50\%\_a.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Column names are quoted but not checked against the table here. "contains" with the value 5%
// binds %5\%%, so only the outer signs act as wildcards.
WhereFragment buildWhereV2(const std::vector<FilterCondition>& conditions) {
  WhereFragment where;
  for (const auto& c : conditions) {
    where.sql += where.sql.empty() ? " WHERE " : " AND ";
    std::string column = sqlite::quoteIdent(c.column);
    if (c.op == "neq" || c.op == "nieq") {
      where.sql += column + " != ?";
      where.params.emplace_back(c.value);
    } else if (c.op == "contains") {
      where.sql += column + " LIKE ? ESCAPE '\\'";
      where.params.emplace_back("%" + escapeLike(c.value) + "%");
    } else {
      where.sql += column + " = ?";
      where.params.emplace_back(c.value);
    }
  }
  return where;
}

Result<sqlite::Value> valueFromJson(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return sqlite::Value{};
    case boost::json::kind::bool_: return sqlite::Value{int64_t{value.get_bool() ? 1 : 0}};
    case boost::json::kind::int64: return sqlite::Value{value.get_int64()};
    // The parser picks this kind only for integers above the int64 range, such as
    // 9223372036854775808; as REAL they may lose their last digits.
    case boost::json::kind::uint64: return sqlite::Value{static_cast<double>(value.get_uint64())};
    case boost::json::kind::double_:
      if (!std::isfinite(value.get_double())) return fail(ErrorKind::InvalidInput, "number out of range");
      return sqlite::Value{value.get_double()};
    case boost::json::kind::string: return sqlite::Value{std::string(value.get_string())};
    case boost::json::kind::array: return fail(ErrorKind::InvalidInput, "an array is not a value a cell can hold");
    case boost::json::kind::object: return fail(ErrorKind::InvalidInput, "an object is not a value a cell can hold");
  }
  return sqlite::Value{};
}

WhereFragment buildWhereFilters(const boost::json::object& filters, const std::vector<TableInfo>& columns,
                                std::string_view rowid) {
  WhereFragment where;
  for (const auto& member : filters) {
    std::string_view name = member.key();
    bool known = std::any_of(columns.begin(), columns.end(), [&](const TableInfo& c) { return c.Name == name; });
    // A real column named "rowid" wins over the row id.
    bool byRowid = !known && name == "rowid";
    if (byRowid && rowid.empty()) {
      where.refused =
          Error(ErrorKind::InvalidInput, "Rows of this table have no rowid: address them by their columns", "NO_ROWID");
    }
    // After a refusal the loop goes on and may still build clauses from other members, so a caller
    // must look at `refused` before using the text. If no member is kept, the text stays empty and
    // restricts nothing.
    if (!known && (!byRowid || rowid.empty())) continue;
    where.sql += where.sql.empty() ? " WHERE " : " AND ";
    std::string column = byRowid ? std::string(rowid) : sqlite::quoteIdent(name);
    if (member.value().is_string()) {
      // The bytes comparison finds a BLOB key by the text the listing showed for it.
      std::string text(member.value().get_string());
      where.sql += "(" + column + " = ? OR hex(" + column + ") = hex(?))";
      where.params.emplace_back(text);
      where.params.emplace_back(sqlite::Blob{text});
      continue;
    }
    where.sql += column + " = ?";
    // A value that cannot be bound still gets a NULL in its place, which keeps the parameters in
    // step with the "?" marks.
    auto value = valueFromJson(member.value());
    if (!value) {
      where.unbindable = value.error();
      where.params.emplace_back();
    } else {
      where.params.push_back(std::move(*value));
    }
  }
  return where;
}

}  // namespace tessaly
