/*
 * Translates what a user types into a filter box into SQL conditions with bound values.
 * appendFieldFilter tries its forms in a fixed order, from the backslash escape through NULL
 * tests, regular expressions, comparisons and ranges, and falls back to a substring search.
 * appendTextSearch looks for one text in several columns at once. Both extend the same
 * WhereFragment, whose placeholders and params must stay in step.
 */
#include "service/rows/field_filters.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

#include "service/sqlite/quote.hpp"
#include "service/sqlite/regexp.hpp"

namespace tessaly {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool sameWords(std::string_view text, std::string_view words) {
  // Letter case and the blanks between words do not matter.
  size_t i = 0;
  for (size_t j = 0; j < words.size(); ++j) {
    // A blank in `words` stands for one or more in the text, so "is   null" matches. `words` must
    // be upper case, as only the text is converted.
    if (words[j] == ' ') {
      if (i >= text.size() || !std::isspace(static_cast<unsigned char>(text[i]))) return false;
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      continue;
    }
    if (i >= text.size() || std::toupper(static_cast<unsigned char>(text[i])) != words[j]) return false;
    ++i;
  }
  return i == text.size();
}

// A decimal number written whole: integers bind as INTEGER, others as REAL.
std::optional<sqlite::Value> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t whole = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), whole);
  // Both ends are compared so that "12abc" is not taken for 12. An integer beyond 64 bits fails
  // here and is read as a REAL below.
  if (ec == std::errc() && end == text.data() + text.size()) return sqlite::Value{whole};
  double real = 0;
  auto [rend, rec] = std::from_chars(text.data(), text.data() + text.size(), real, std::chars_format::general);
  // from_chars also accepts "inf" and "nan", which isfinite keeps out.
  if (rec == std::errc() && rend == text.data() + text.size() && std::isfinite(real)) return sqlite::Value{real};
  return std::nullopt;
}

// The column as a number: numbers as they are, text that reads as a number
// converted, anything else NULL (so that it matches no comparison).
std::string numeric(const std::string& column) {
  // The first GLOB asks for at least one digit and the second refuses foreign characters: ' 7.5 '
  // becomes 7.5, while '12 kg' gives NULL because of its letters and inner blank.
  return "(CASE WHEN typeof(" + column + ") IN ('integer','real') THEN " + column + " WHEN typeof(" + column +
         ") = 'text' AND trim(" + column + ") GLOB '*[0-9]*' AND NOT trim(" + column +
         ") GLOB '*[^0-9.eE+-]*' THEN CAST(trim(" + column + ") AS REAL) END)";
}

// Placeholders are bound by position, so callers push a clause's values in the same order as they
// add the clauses.
void add(WhereFragment& where, const std::string& clause) {
  where.sql += where.sql.empty() ? " WHERE " : " AND ";
  where.sql += clause;
}

void contains(WhereFragment& where, const std::string& column, std::string_view text) {
  add(where, column + " LIKE ? ESCAPE '\\'");
  where.params.emplace_back("%" + escapeLike(text) + "%");
}

void compare(WhereFragment& where, const std::string& column, std::string_view op, std::string_view operand) {
  std::string value(trimmed(operand));
  auto asNumber = number(value);
  if (op == "=" || op == "<>") {
    std::string equal = asNumber ? "(" + column + " = ? OR " + numeric(column) + " = ?)" : column + " = ?";
    // For "<>5" and a stored 'abc', the equality is false OR NULL, which is NULL, and NOT NULL
    // would drop the row. coalesce makes it 0, so the row is kept. Rows holding NULL are left out
    // on purpose by the first test.
    add(where, op == "=" ? equal : "(" + column + " IS NOT NULL AND NOT coalesce(" + equal + ", 0))");
    where.params.push_back(asNumber ? *asNumber : sqlite::Value{value});
    // The numeric form of `equal` has two placeholders, so the number is bound twice.
    if (asNumber) where.params.push_back(*asNumber);
    return;
  }
  // With a number as operand, ">9" keeps a stored '10'; compared as text, '10' would sort before
  // '9'.
  add(where, (asNumber ? numeric(column) : column) + " " + std::string(op) + " ?");
  where.params.push_back(asNumber ? *asNumber : sqlite::Value{value});
}

}  // namespace

Status appendFieldFilter(WhereFragment& where, const std::string& name, std::string_view raw) {
  std::string_view text = trimmed(raw);
  if (text.empty()) return {};
  std::string column = sqlite::quoteIdent(name);
  // The backslash switches off the special forms: "\>5" searches for ">5". A lone backslash
  // searches for the empty text, which matches any value but NULL.
  if (text.front() == '\\') {
    contains(where, column, text.substr(1));
    return {};
  }
  if (sameWords(text, "IS NULL")) {
    add(where, column + " IS NULL");
    return {};
  }
  if (sameWords(text, "IS NOT NULL")) {
    add(where, column + " IS NOT NULL");
    return {};
  }
  if (text.size() >= 2 && text.front() == '/') {
    // The length test keeps "/i" from counting as a pattern with a flag; it ends up as a plain
    // search.
    bool anyCase = text.ends_with("/i") && text.size() >= 3;
    if (anyCase || text.back() == '/') {
      // Drops the slashes and the flag: "/ab/i" has 5 characters, less 3 leaves "ab".
      std::string pattern(text.substr(1, text.size() - (anyCase ? 3 : 2)));
      if (anyCase) pattern = "(?i)" + pattern;
      // Checked before the clause is added, so a bad pattern leaves `where` unchanged.
      if (auto ok = sqlite::checkRegexp(pattern); !ok) return ok;
      add(where, column + " REGEXP ?");
      where.params.emplace_back(std::move(pattern));
      return {};
    }
  }
  // The two-character operators come first, otherwise ">=5" would be read as ">" with the operand
  // "=5".
  for (std::string_view op : {">=", "<=", "<>", ">", "<", "="}) {
    if (!text.starts_with(op)) continue;
    std::string_view operand = text.substr(op.size());
    // A lone operator other than "=" (which looks for the empty text) is searched for as text.
    if (trimmed(operand).empty() && op != "=") break;
    compare(where, column, op, operand);
    return {};
  }
  if (size_t tilde = text.find('~'); tilde != std::string_view::npos && tilde > 0 && tilde + 1 < text.size()) {
    std::string low(trimmed(text.substr(0, tilde))), high(trimmed(text.substr(tilde + 1)));
    auto lowNumber = number(low), highNumber = number(high);
    if (!low.empty() && !high.empty()) {
      // Both ends must be numbers to compare as numbers. "10~20" does; "2024-01-01~2024-01-31" is
      // compared as text, which for this notation is also date order. Both ends are included.
      bool numbers = lowNumber && highNumber;
      add(where, (numbers ? numeric(column) : column) + " BETWEEN ? AND ?");
      where.params.push_back(numbers ? *lowNumber : sqlite::Value{low});
      where.params.push_back(numbers ? *highNumber : sqlite::Value{high});
      return {};
    }
  }
  contains(where, column, text);
  return {};
}

void appendTextSearch(WhereFragment& where, const std::vector<TableInfo>& columns, std::string_view raw) {
  std::string_view text = trimmed(raw);
  if (text.empty()) return;
  std::string any;
  for (const auto& c : columns) {
    if (c.Hidden == 1) continue;
    std::string type;
    // Upper-cased because find is case-sensitive: "varchar(20)" is searched, while "bigint" is
    // skipped.
    for (char ch : c.Type) type += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Column affinity as the engine derives it from the declared type.
    bool textual = type.find("INT") == std::string::npos &&
                   (type.find("CHAR") != std::string::npos || type.find("CLOB") != std::string::npos ||
                    type.find("TEXT") != std::string::npos || type.empty() || type.find("BLOB") != std::string::npos);
    if (!textual) continue;
    any += any.empty() ? "(" : " OR ";
    any += sqlite::quoteIdent(c.Name) + " LIKE ? ESCAPE '\\'";
    where.params.emplace_back("%" + escapeLike(text) + "%");
  }
  // With no column to search, the condition "0" matches no row; leaving it out would list them
  // all.
  add(where, any.empty() ? "0" : any + ")");
}

}  // namespace tessaly
