// Reading and checking pieces of SQL text for the schema editor: the
// user's own expressions (defaults, index conditions) and the CREATE TABLE
// statements SQLite keeps, which a rebuild edits column by column.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace tessaly {

// A declared column type may only hold type-name characters (letters,
// digits, blanks, '_', and the parentheses and comma of "DECIMAL(10, 2)").
// ErrorKind::InvalidInput "not a type name: <type>" otherwise.
[[nodiscard]] Status checkTypeName(std::string_view type);

// Refuses (ErrorKind::InvalidInput) any text that is not exactly one SQL
// expression: it must prepare as the only column of "SELECT (<expr>)" on a
// scratch database holding `columns` (so an index condition may name the
// table's columns), with nothing after it, no statement separator, no
// comment, and parentheses that never close more than they opened. Text
// that passes can be wrapped in parentheses and placed inside a statement
// without changing anything around it. `what` names the text in errors.
[[nodiscard]] Status checkExpression(std::string_view expr, std::string_view what,
                                     const std::vector<std::string>& columns = {});

// The text of a default as it goes after DEFAULT: literals (numbers,
// strings, NULL, TRUE/FALSE, CURRENT_TIME/DATE/TIMESTAMP) as written,
// anything else in parentheses. Call checkExpression first.
std::string defaultClause(std::string_view expr);

// A CREATE TABLE statement cut at the top-level commas of its column list.
struct TableDefinition {
  std::string head;                   // "CREATE TABLE name (" up to and including the opening parenthesis
  std::vector<std::string> elements;  // column definitions, then table constraints, each trimmed
  std::string tail;                   // ")" and the table options after it (WITHOUT ROWID, STRICT)
};

// Splits `createSql`; ErrorKind::InvalidInput when it has no column list
// (CREATE TABLE ... AS SELECT, a virtual table) or its quotes or
// parentheses do not close.
[[nodiscard]] Result<TableDefinition> splitTableDefinition(std::string_view createSql);

// The name an element starts with, unquoted, when it defines a column;
// nothing for a table constraint (CONSTRAINT, PRIMARY, UNIQUE, CHECK, FOREIGN).
std::optional<std::string> elementColumnName(std::string_view element);

// The values a CHECK constraint lists for a column, "col IN ('a', 'b', 3)"
// (as a column's constraint or the table's), by column name as written in
// the CHECK. Other CHECKs are left out; so is a list holding anything but
// literals. Numbers are kept as written.
struct ColumnChoices {
  std::string column;
  std::vector<std::string> values;
};
std::vector<ColumnChoices> listedChoices(std::string_view createSql);

// Whether `text` names the identifier `name` (quoted or bare, any letter
// case) outside string literals.
bool mentionsIdentifier(std::string_view text, std::string_view name);

}  // namespace tessaly
