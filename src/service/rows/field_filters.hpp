// The filter fields of the row listing, as typed: "f.<column>" query
// parameters, one per column, and "q", a search through every text column.
// A field text is read as (after trimming blanks):
//   abc          the column contains "abc" (the default)
//   =v  <>v      equals / differs from v
//   >v >=v <v <=v  compares with v
//   a~b          lies between a and b, both included
//   IS NULL, IS NOT NULL (any letter case)
//   /re/ /re/i   matches the POSIX extended expression re (i: any case)
//   \text        contains "text" exactly as written (no operator)
// A v that is a number compares as a number, also with numbers stored as
// text; other values compare as text. Every value is a bound parameter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/files/database_manager.hpp"
#include "service/rows/row_filters.hpp"
#include "util/error.hpp"

namespace tessaly {

// Adds the clause of one field text for `column` to `where` (nothing for an
// empty text). A malformed regular expression fails with InvalidInput.
[[nodiscard]] Status appendFieldFilter(WhereFragment& where, const std::string& column, std::string_view text);

// Adds "some text column contains `text`" to `where`: the columns whose
// declared type gives text affinity or none (no type, BLOB). A table
// without such a column matches no row.
void appendTextSearch(WhereFragment& where, const std::vector<TableInfo>& columns, std::string_view text);

}  // namespace tessaly
