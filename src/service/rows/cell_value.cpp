/*
 * Turns the cells of a SQLite result row into JSON, writing text from date-time columns as a time
 * where it parses as one. writeRowObject takes the column order and the date-time flags, both
 * derived from the statement, and passes each chosen column to writeCellJson. Parsing has two
 * stages: small scanner functions check the shape and fill a Parts, then build checks the ranges
 * and computes the instant. A failed parse is no error; the cell's text is then written unchanged.
 */
#include "service/rows/cell_value.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "util/text.hpp"

namespace tessaly {
namespace {

// A cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  bool literal(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly `n` digits.
  bool digits(int n, int& out) {
    // On failure neither the cursor nor `out` has moved, which shortNumber and the callers rely on
    // to see the same text again.
    if (i + static_cast<size_t>(n) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + static_cast<size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<size_t>(n);
    out = v;
    return true;
  }
  // One or two digits.
  bool shortNumber(int& out) {
    // Takes a second digit only if one follows: "7:" gives 7 and "12:" gives 12, while "123:"
    // gives 12 and then fails at the caller's colon.
    if (!digits(1, out)) return false;
    int second;
    if (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits(1, second)) out = out * 10 + second;
    return true;
  }
};

// The fields as written, not yet range-checked. hasOffset keeps an explicit offset of zero apart
// from no offset at all, which build treats differently; offset is in seconds, positive for "+".
struct Parts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int nanos = 0;
  bool hasOffset = false;
  int offset = 0;
  std::string zone;
};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int year, int month, int day) {
  using namespace std::chrono;
  // Dates before 1970 give negative counts: 1970-01-02 is 1 and 1969-12-31 is -1.
  return sys_days{::std::chrono::year{year} / month / day}.time_since_epoch().count();
}

int daysIn(int month, int year) {
  using namespace std::chrono;
  return static_cast<int>(static_cast<unsigned>((::std::chrono::year{year} / month / last).day()));
}

// Checks the shape only: a month of 13 passes here and is refused in build.
bool date(Scanner& sc, Parts& p) {
  return sc.digits(4, p.year) && sc.literal('-') && sc.digits(2, p.month) && sc.literal('-') && sc.digits(2, p.day);
}

// HH:MM[:SS[.fraction]]
bool clock(Scanner& sc, Parts& p, bool withSeconds) {
  if (!(sc.shortNumber(p.hour) && sc.literal(':') && sc.digits(2, p.minute))) return false;
  if (!withSeconds) return true;
  if (!(sc.literal(':') && sc.digits(2, p.second))) return false;
  if (sc.literal('.')) {
    int count = 0;
    int64_t value = 0;
    while (!sc.done() && sc.s[sc.i] >= '0' && sc.s[sc.i] <= '9') {
      // Digits past the ninth are counted but not added, so a long run cannot overflow `value`;
      // the count then rejects it below.
      if (count < 9) value = value * 10 + (sc.s[sc.i] - '0');
      ++count;
      ++sc.i;
    }
    if (count == 0 || count > 9) return false;
    // Scales the digits to nanoseconds: ".05" has value 5 and count 2, so seven multiplications
    // give 50000000.
    for (int k = count; k < 9; ++k) value *= 10;
    p.nanos = static_cast<int>(value);
  }
  return true;
}

// ±hh:mm (colon) or ±hhmm
bool offset(Scanner& sc, Parts& p, bool colon) {
  int sign;
  if (sc.literal('+')) sign = 1;
  else if (sc.literal('-')) sign = -1;
  else return false;
  int hh, mm;
  if (!sc.digits(2, hh)) return false;
  if (colon && !sc.literal(':')) return false;
  if (!sc.digits(2, mm)) return false;
  if (hh > 24 || mm > 60) return false;
  p.hasOffset = true;
  // For example, "-0730" becomes -(7 * 3600 + 30 * 60) = -27000.
  p.offset = sign * (hh * 3600 + mm * 60);
  return true;
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// A zone abbreviation: three upper-case letters, four or five ending in "T",
// or a signed hour offset such as "+08".
bool zoneName(Scanner& sc, Parts& p) {
  std::string_view rest = sc.s.substr(sc.i);
  size_t n = 0;
  while (n < rest.size() && n < 6 && isUpper(rest[n])) ++n;
  bool ok = n == 3 || ((n == 4 || n == 5) && rest[n - 1] == 'T');
  if (!ok && !rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    // n includes the sign, so 3 means two digits ("+08") and 5 means four ("+0530"). The name must
    // also reach the end of the text.
    n = 1;
    while (n < rest.size() && n < 5 && rest[n] >= '0' && rest[n] <= '9') ++n;
    ok = n == 3 || n == 5;
  }
  if (!ok || n != rest.size()) return false;
  p.zone = std::string(rest);
  sc.i = sc.s.size();
  return true;
}

std::optional<DateTime> build(const Parts& p) {
  // The month is tested before daysIn is called, since the last day of an invalid month has no
  // meaning. 2023-02-29 fails here because daysIn gives 28.
  if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > daysIn(p.month, p.year) || p.hour > 23 || p.minute > 59 ||
      p.second > 59) {
    return std::nullopt;
  }
  DateTime t;
  int64_t wall = daysFromCivil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
  t.nanos = p.nanos;
  if (!p.hasOffset) {
    t.unixSeconds = wall;
    t.offsetSeconds = 0;
    t.zoneName = "UTC";
    return t;
  }
  // The written time is local to its offset, so the offset is taken away to reach UTC: 1970-01-01
  // 02:00:00+02:00 is 7200 - 7200 = 0.
  t.unixSeconds = wall - p.offset;
  t.offsetSeconds = p.offset;
  t.zoneName = p.zone;
  // A time in the server's own zone takes that zone's name.
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
  std::tm local{};
  // The local offset is looked up for this very instant, so daylight saving time is taken into
  // account. A given name that differs from the local one is kept even when the offsets agree.
  if (localtime_r(&secs, &local) && local.tm_gmtoff == p.offset && local.tm_zone &&
      (p.zone.empty() || p.zone == local.tm_zone)) {
    t.zoneName = local.tm_zone;
  }
  return t;
}

enum class Form { DateTimeOffset, DateTime, Minutes, DateOnly };

std::optional<DateTime> parseForm(std::string_view text, Form form, char separator) {
  Scanner sc{text};
  Parts p;
  if (!date(sc, p)) return std::nullopt;
  if (form != Form::DateOnly) {
    if (!sc.literal(separator)) return std::nullopt;
    if (!clock(sc, p, form != Form::Minutes)) return std::nullopt;
    if (form == Form::DateTimeOffset && !offset(sc, p, true)) return std::nullopt;
  }
  // The whole text must be used up, otherwise the date-only form would accept "2024-01-02 junk"
  // and drop the rest.
  if (!sc.done()) return std::nullopt;
  return build(p);
}

// "2006-01-02 15:04:05.999999999 -0700 MST", the text form of a time value.
std::optional<DateTime> parseTimeString(std::string_view text) {
  // The cut comes before the trimming because it leaves the blank that stood in front of "m=".
  // Both change only this function's view; the other forms get the text untrimmed.
  if (size_t m = text.find("m="); m != std::string_view::npos && m > 0) text = text.substr(0, m);
  while (!text.empty() &&
         (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  Scanner sc{text};
  Parts p;
  if (!(date(sc, p) && sc.literal(' ') && clock(sc, p, true) && sc.literal(' ') && offset(sc, p, false) &&
        sc.literal(' ') && zoneName(sc, p))) {
    return std::nullopt;
  }
  return build(p);
}

}  // namespace

bool isDateTimeType(const char* declaredType) {
  // SQLite reports no declared type for a result column that is an expression.
  if (!declaredType) return false;
  std::string_view t(declaredType);
  return equalsIgnoreCase(t, "DATE") || equalsIgnoreCase(t, "DATETIME") || equalsIgnoreCase(t, "TIMESTAMP");
}

std::optional<DateTime> parseDateTime(std::string_view text) {
  if (auto t = parseTimeString(text)) return t;
  // Removed only after the first form has been tried, so that a zone name ending in "Z" stays
  // whole there. What is left usually has no offset, which build takes as UTC.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  static constexpr std::pair<Form, char> kForms[] = {
      {Form::DateTimeOffset, ' '}, {Form::DateTimeOffset, 'T'}, {Form::DateTime, ' '}, {Form::DateTime, 'T'},
      {Form::Minutes, ' '},        {Form::Minutes, 'T'},        {Form::DateOnly, ' '},
  };
  for (auto [form, separator] : kForms) {
    if (auto t = parseForm(text, form, separator)) return t;
  }
  return std::nullopt;
}

std::vector<bool> dateTimeColumns(const sqlite::Statement& stmt) {
  std::vector<bool> out(static_cast<size_t>(stmt.columnCount()));
  for (int i = 0; i < stmt.columnCount(); ++i) out[static_cast<size_t>(i)] = isDateTimeType(stmt.columnDecltype(i));
  return out;
}

std::vector<std::pair<std::string, int>> rowObjectOrder(const sqlite::Statement& stmt) {
  std::vector<std::pair<std::string, int>> order;
  for (int c = 0; c < stmt.columnCount(); ++c) order.emplace_back(std::string(stmt.columnName(c)), c);
  // The sort must be stable: equal names stay in column order, so the overwrite below keeps the
  // last. Columns id, name, id give (id, 2), (name, 1).
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, int>> unique;
  for (auto& entry : order) {
    if (!unique.empty() && unique.back().first == entry.first) unique.back() = std::move(entry);
    else unique.push_back(std::move(entry));
  }
  return unique;
}

void writeRowObject(json::JsonWriter& json, const sqlite::Statement& stmt,
                    const std::vector<std::pair<std::string, int>>& order, const std::vector<bool>& dateTimeColumns) {
  json.beginObject();
  for (const auto& [name, c] : order) {
    json.key(name);
    // The flags are indexed by column position, not by place in `order`, so both must come from
    // this statement.
    writeCellJson(json, stmt, c, dateTimeColumns[static_cast<size_t>(c)]);
  }
  json.endObject();
}

void writeCellJson(json::JsonWriter& json, const sqlite::Statement& stmt, int column, bool dateTimeColumn) {
  // The storage class of this cell decides, not the column's declared type: an integer in a
  // DATETIME column is written as an integer.
  switch (stmt.columnType(column)) {
    case sqlite::ColumnType::Integer: json.integer(stmt.columnInt(column)); return;
    case sqlite::ColumnType::Float: json.real(stmt.columnDouble(column)); return;
    case sqlite::ColumnType::Text: {
      std::string_view text = stmt.columnText(column);
      if (dateTimeColumn) {
        if (auto t = parseDateTime(text)) {
          json.time(*t);
          return;
        }
      }
      json.string(text);
      return;
    }
    case sqlite::ColumnType::Blob: json.string(stmt.columnBlob(column)); return;
    case sqlite::ColumnType::Null: json.null(); return;
  }
}

}  // namespace tessaly
