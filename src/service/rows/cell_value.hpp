// What a read from an opened database yields, and its JSON form.
//
// Cells keep SQLite's storage class: INTEGER (all 64-bit digits), REAL,
// TEXT, BLOB (written as text made of the same bytes, never base64) and
// NULL. TEXT in a result column whose declared type is exactly DATE, DATETIME
// or TIMESTAMP (any letter case) becomes a date-time when it reads as one of
// the accepted forms; each writer formats date-times its own way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "service/sqlite/statement.hpp"
#include "util/datetime.hpp"

namespace tessaly {

// The declared type names a date-time column.
bool isDateTimeType(const char* declaredType);

// Parses the accepted date-time forms, tried in this order:
//   "2006-01-02 15:04:05.999999999 -0700 MST" (anything from " m=" on ignored),
// then, after removing one trailing "Z":
//   "2006-01-02 15:04:05.999999999-07:00", the same with "T",
//   "2006-01-02 15:04:05.999999999", the same with "T",
//   "2006-01-02 15:04", the same with "T", and "2006-01-02".
// Fractions have up to nine digits; without an offset the time is UTC. A time
// with an offset equal to the server's own zone at that instant takes that
// zone's name; other offsets keep the given name ("" when none was given).
std::optional<DateTime> parseDateTime(std::string_view text);

// For each result column: whether its cells may hold date-times.
std::vector<bool> dateTimeColumns(const sqlite::Statement& stmt);

// Column positions in the order a row object is written: by column name in
// byte order, one position per name (of two columns with one name, the later
// one wins).
std::vector<std::pair<std::string, int>> rowObjectOrder(const sqlite::Statement& stmt);

// Writes the current row as an object keyed by column name, in `order`.
void writeRowObject(json::JsonWriter& json, const sqlite::Statement& stmt,
                    const std::vector<std::pair<std::string, int>>& order, const std::vector<bool>& dateTimeColumns);

// Writes the current row's cell as JSON (date-times as RFC 3339 with up to
// nine fraction digits).
void writeCellJson(json::JsonWriter& json, const sqlite::Statement& stmt, int column, bool dateTimeColumn);

}  // namespace tessaly
