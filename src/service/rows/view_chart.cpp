#include "service/rows/view_chart.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

#include "service/caches/schema_cache.hpp"
#include "service/rows/cell_value.hpp"
#include "service/sqlite/quote.hpp"

namespace tessaly {
namespace {

struct Aggregate {
  std::string_view name;
  std::string_view function;
};

constexpr std::array kAggregates{Aggregate{"count", "count"}, Aggregate{"sum", "sum"}, Aggregate{"avg", "avg"},
                                 Aggregate{"min", "min"}, Aggregate{"max", "max"}};

Error refused(const std::string& message) { return Error(ErrorKind::InvalidInput, message).withCode("INVALID_CHART"); }
Error tooManyBins(const std::string& message) {
  return Error(ErrorKind::InvalidInput, message).withCode("CHART_TOO_MANY_BINS");
}

std::unexpected<Error> failed(const Error& e) {
  Error wrapped = e.wrap("Failed to chart rows");
  return fail(e.code().empty() ? wrapped.withCode("CHART_FAILED") : wrapped);
}

// The parts every statement of one chart is made of. The listing's filter
// is kept inside a subquery that names the columns it reads (g, s, c1…), so
// a chart's own conditions never mix with the filter's text.
struct ChartSql {
  std::string table;                  // quoted
  std::string where;                  // the listing's, "" or " WHERE …"
  std::vector<sqlite::Value> params;  // the filter's, once
  std::string x, series;              // quoted; series "" for none
  std::vector<std::string> y;         // quoted
  std::string function;               // the aggregate's SQL function
  bool count = true;                  // no y: the values are count(*)

  // ", count(*)" or ", agg(c1), agg(c2)…" over the subquery's names.
  std::string values() const {
    if (count) return ", count(*)";
    std::string out;
    for (size_t i = 0; i < y.size(); ++i) out += ", " + function + "(c" + std::to_string(i + 1) + ")";
    return out;
  }
  // The y columns as the subquery names them.
  std::string yColumns() const {
    std::string out;
    for (size_t i = 0; i < y.size(); ++i) out += ", " + y[i] + " AS c" + std::to_string(i + 1);
    return out;
  }
  // The filter's parameters `times` over, for a text holding the filter that often.
  std::vector<sqlite::Value> paramsTimes(size_t times) const {
    std::vector<sqlite::Value> out;
    out.reserve(params.size() * times);
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), params.begin(), params.end());
    return out;
  }
  size_t valueCount() const { return count ? 1 : y.size(); }
};

// Runs `sql` and hands each row's statement to `onRow`.
Status eachRow(sqlite::Database& db, QueryWatch& watch, const std::string& sql,
               const std::vector<sqlite::Value>& params, const std::function<void(const sqlite::Statement&)>& onRow) {
  auto rows = db.query(sql, params);
  if (!rows) return failed(rows.error());
  watch.watch(rows->interrupter());
  for (;;) {
    auto row = rows->next();
    if (!row) return failed(row.error());
    if (!*row) return {};
    onRow(rows->stmt());
  }
}

// ------------------------------------------------------------- groups ----

// In a subquery of the table: 1 when `column` holds one of the values of
// `kept` (a CTE of one column v), NULL included when kept.
std::string keptFlag(const std::string& column, const std::string& kept) {
  return "CASE WHEN " + column + " IS NULL THEN EXISTS (SELECT 1 FROM " + kept + " WHERE v IS NULL) ELSE " + column +
         " IN (SELECT v FROM " + kept + ") END";
}

// Past kChartGroups groups: the values of x with the most rows (or the
// largest sum) are kept, the others folded into one group; with a series of
// more than kChartSeries values, the series too. One statement reads every
// cell, kept or folded, as a UNION of one GROUP BY per kind of cell, so each
// kept value is grouped by its column's own collation.
Status foldGroups(sqlite::Database& db, QueryWatch& watch, const ChartSql& q, ChartAnswer& answer) {
  bool hasSeries = !q.series.empty();
  int64_t xValues = 0, seriesValues = 0;
  std::string distinct = "SELECT (SELECT count(*) FROM (SELECT 1 FROM " + q.table + q.where + " GROUP BY " + q.x + "))";
  if (hasSeries) {
    distinct += ", (SELECT count(*) FROM (SELECT 1 FROM " + q.table + q.where + " GROUP BY " + q.series + "))";
  }
  auto counted = eachRow(db, watch, distinct, q.paramsTimes(hasSeries ? 2 : 1), [&](const sqlite::Statement& stmt) {
    xValues = stmt.columnInt(0);
    if (hasSeries) seriesValues = stmt.columnInt(1);
  });
  if (!counted) return counted;

  bool foldSeries = hasSeries && seriesValues > kChartSeries;
  int64_t columns = hasSeries ? std::min(seriesValues, kChartSeries) + (foldSeries ? 1 : 0) : 1;
  int64_t xKeep = std::max<int64_t>(1, kChartGroups / std::max<int64_t>(1, columns) - 1);
  bool foldX = xValues > xKeep;

  std::string with;
  size_t filters = 0;
  if (foldX) {
    // The biggest bars stay: by their sum for a sum, else by their rows.
    std::string rank = q.function == "sum" && !q.count ? "sum(" + q.y[0] + ")" : "count(*)";
    with += "kx(v) AS (SELECT " + q.x + " FROM " + q.table + q.where + " GROUP BY " + q.x + " ORDER BY " + rank +
            " DESC, " + q.x + " LIMIT " + std::to_string(xKeep) + ")";
    ++filters;
  }
  if (foldSeries) {
    if (!with.empty()) with += ", ";
    with += "ks(v) AS (SELECT " + q.series + " FROM " + q.table + q.where + " GROUP BY " + q.series +
            " ORDER BY count(*) DESC, " + q.series + " LIMIT " + std::to_string(kChartSeries) + ")";
    ++filters;
  }
  std::string sub = "SELECT " + q.x + " AS g" + (hasSeries ? ", " + q.series + " AS s" : "") + q.yColumns() +
                    (foldX ? ", " + keptFlag(q.x, "kx") + " AS a" : "") +
                    (foldSeries ? ", " + keptFlag(q.series, "ks") + " AS b" : "") + " FROM " + q.table + q.where;
  std::string sql = with.empty() ? "" : "WITH " + with + " ";
  bool first = true;
  for (bool keptX : {true, false}) {
    if (!keptX && !foldX) continue;
    for (bool keptS : {true, false}) {
      if (!keptS && !foldSeries) continue;
      std::vector<std::string> conditions, groupBy;
      if (foldX) conditions.emplace_back(keptX ? "a" : "NOT a");
      if (foldSeries) conditions.emplace_back(keptS ? "b" : "NOT b");
      if (keptX) groupBy.emplace_back("g");
      if (hasSeries && keptS) groupBy.emplace_back("s");
      std::string branch = std::string("SELECT ") + (keptX ? "1, g" : "0, NULL") + ", " +
                           (hasSeries && keptS ? "1, s"
                            : keptS            ? "1, NULL"
                                               : "0, NULL") +
                           ", count(*)" + q.values() + " FROM (" + sub + ")";
      for (size_t i = 0; i < conditions.size(); ++i) branch += (i == 0 ? " WHERE " : " AND ") + conditions[i];
      for (size_t i = 0; i < groupBy.size(); ++i) branch += (i == 0 ? " GROUP BY " : ", ") + groupBy[i];
      sql += (first ? "" : " UNION ALL ") + branch;
      first = false;
      ++filters;
    }
  }
  sql += " ORDER BY 1 DESC, 3 DESC, 2, 4";

  ChartOthers others;
  others.groups = foldX ? xValues - xKeep : 0;
  others.series = foldSeries ? seriesValues - kChartSeries : 0;
  answer.groupsJson.clear();
  json::JsonWriter groups(answer.groupsJson);
  json::JsonWriter cells(others.cellsJson);
  groups.beginArray();
  cells.beginArray();
  auto read = eachRow(db, watch, sql, q.paramsTimes(filters), [&](const sqlite::Statement& stmt) {
    bool keptX = stmt.columnInt(0) != 0, keptS = stmt.columnInt(2) != 0;
    int64_t rows = stmt.columnInt(4);
    // The branch without GROUP BY answers one row even when nothing is folded there.
    if (rows == 0) return;
    if (keptX && keptS) {
      groups.beginArray();
      writeCellJson(groups, stmt, 1, false);
      if (hasSeries) writeCellJson(groups, stmt, 3, false);
      for (int i = 5; i < stmt.columnCount(); ++i) writeCellJson(groups, stmt, i, false);
      groups.endArray();
      return;
    }
    others.rows += rows;
    cells.beginObject();
    if (keptX) writeCellJson(cells.key("x"), stmt, 1, false);
    if (hasSeries && keptS) writeCellJson(cells.key("series"), stmt, 3, false);
    cells.key("values").beginArray();
    for (int i = 5; i < stmt.columnCount(); ++i) writeCellJson(cells, stmt, i, false);
    cells.endArray().endObject();
  });
  if (!read) return read;
  groups.endArray();
  cells.endArray();
  answer.others = std::move(others);
  return {};
}

Status chartGroups(sqlite::Database& db, QueryWatch& watch, const ChartSql& q, ChartAnswer& answer) {
  std::string groups = q.x + (q.series.empty() ? "" : ", " + q.series);
  std::string values = q.count ? ", count(*)" : "";
  for (const auto& y : q.y) values += ", " + q.function + "(" + y + ")";
  // One more group than kept tells that some must be folded.
  std::string sql = "SELECT " + groups + values + " FROM " + q.table + q.where + " GROUP BY " + groups + " ORDER BY " +
                    groups + " LIMIT " + std::to_string(kChartGroups + 1);
  json::JsonWriter out(answer.groupsJson);
  out.beginArray();
  int64_t kept = 0;
  auto read = eachRow(db, watch, sql, q.params, [&](const sqlite::Statement& stmt) {
    if (++kept > kChartGroups) return;
    out.beginArray();
    for (int i = 0; i < stmt.columnCount(); ++i) writeCellJson(out, stmt, i, false);
    out.endArray();
  });
  if (!read) return read;
  out.endArray();
  if (kept > kChartGroups) return foldGroups(db, watch, q, answer);
  return {};
}

// ---------------------------------------------------------- histogram ----

// Stored numbers that can be binned: no infinities (NaN is stored as NULL).
// A CASE, not an OR: as a value the engine computes both sides of an OR,
// and abs() of the smallest integer overflows.
constexpr std::string_view kIsNumber =
    "(CASE typeof(v) WHEN 'integer' THEN 1 WHEN 'real' THEN abs(v) < 9e999 ELSE 0 END)";
// Text that reads as a date, from "2026-03-14" to "2026-03-14T09:30:00.5+01:00".
constexpr std::string_view kLooksLikeDate =
    "typeof(v) = 'text' AND v GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]*'";
// Seconds from 0000-01-01 to 1970-01-01: shifted by this, every date the
// engine reads counts from zero up, so integer division rounds down.
constexpr int64_t kYearZeroSeconds = 62167219200;

struct BinStats {
  int64_t rows = 0, values = 0;
  int64_t numbers = 0, reals = 0;  // finite ones
  int64_t stored = 0;              // every number, infinities too
  double min = 0, max = 0;
  int64_t dates = 0, timed = 0, texts = 0;
  double minDay = 0, maxDay = 0;  // Julian days
};

// A bin width of mantissa × 10^exponent (mantissa 1, 2, 2.5 or 5), kept in
// that form so that bin edges come out as the decimals they are.
struct NiceWidth {
  double mantissa = 1;
  int exponent = 0;

  double power() const {
    // Exact up to 1e22; beyond, the library's pow is the nearest double.
    if (std::abs(exponent) > 22) return std::pow(10.0, std::abs(exponent));
    double p = 1;
    for (int i = 0; i < std::abs(exponent); ++i) p *= 10;
    return p;
  }
  double value() const { return exponent >= 0 ? mantissa * power() : mantissa / power(); }
  // The edge `index` widths from zero, rounded once.
  double edge(double index) const { return exponent >= 0 ? index * mantissa * power() : index * mantissa / power(); }
  bool integral() const { return exponent > 0 || (exponent == 0 && mantissa != 2.5); }
};

// The nice width nearest to `raw` (on a log scale); at least 1 for whole numbers.
NiceWidth niceWidth(double raw, bool integers) {
  if (!(raw > 0) || !std::isfinite(raw)) return {};
  int exponent = static_cast<int>(std::floor(std::log10(raw)));
  NiceWidth best;
  double bestDistance = INFINITY;
  for (double mantissa : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    NiceWidth candidate{mantissa == 10.0 ? 1.0 : mantissa, mantissa == 10.0 ? exponent + 1 : exponent};
    if (integers && !candidate.integral()) continue;
    double distance = std::fabs(std::log(candidate.value() / raw));
    if (distance < bestDistance) {
      bestDistance = distance;
      best = candidate;
    }
  }
  if (integers && best.value() < 1) return {};
  return best;
}

// Sturges' rule: enough bins to show the shape without reading noise into
// it; it grows with the logarithm of the count, so large tables stay readable.
int64_t sturgesBins(int64_t values) {
  return std::clamp<int64_t>(static_cast<int64_t>(std::ceil(std::log2(static_cast<double>(values)))) + 1, 1, 50);
}

void writeEdge(json::JsonWriter& out, double edge, bool integers) {
  if (integers && std::fabs(edge) < 9007199254740992.0) {
    out.integer(static_cast<int64_t>(edge));
  } else {
    out.real(edge);
  }
}

void writeEmptyValues(json::JsonWriter& out, const ChartSql& q) {
  for (size_t i = 0; i < q.valueCount(); ++i) {
    if (q.count || q.function == "count") {
      out.integer(0);
    } else {
      out.null();
    }
  }
}

// Reads the bins of `sql` (bin number first, then the values) and writes
// every bin from `first` to `last`, those without rows as empty.
Status writeBins(sqlite::Database& db, QueryWatch& watch, const ChartSql& q, const std::string& sql,
                 const std::vector<sqlite::Value>& params, std::string& groupsJson,
                 const std::function<void(json::JsonWriter&, int64_t)>& writeEdges,
                 const std::function<bool(int64_t)>& beyond) {
  json::JsonWriter out(groupsJson);
  out.beginArray();
  std::optional<int64_t> next;
  bool tooMany = false;
  auto read = eachRow(db, watch, sql, params, [&](const sqlite::Statement& stmt) {
    if (tooMany) return;
    int64_t bin = stmt.columnInt(0);
    if (!next) next = bin;
    if (beyond(bin)) {
      tooMany = true;
      return;
    }
    for (; *next < bin; ++*next) {
      out.beginArray();
      writeEdges(out, *next);
      writeEmptyValues(out, q);
      out.endArray();
    }
    out.beginArray();
    writeEdges(out, bin);
    for (int i = 1; i < stmt.columnCount(); ++i) writeCellJson(out, stmt, i, false);
    out.endArray();
    next = bin + 1;
  });
  if (!read) return read;
  if (tooMany) {
    return fail(tooManyBins("More than " + std::to_string(kChartMaxBins) + " bins: choose a larger unit"));
  }
  out.endArray();
  return {};
}

Status numberBins(sqlite::Database& db, QueryWatch& watch, const ChartSql& q, const BinStats& stats, int64_t asked,
                  ChartAnswer& answer) {
  bool integers = stats.reals == 0;
  int64_t target = asked > 0 ? asked : sturgesBins(stats.numbers);
  NiceWidth width;
  if (stats.max > stats.min) {
    // Divided first: max - min may not fit in a double.
    width = niceWidth(stats.max / static_cast<double>(target) - stats.min / static_cast<double>(target), integers);
  } else if (!integers && stats.min != 0) {
    width = niceWidth(std::fabs(stats.min) / 10, false);
  }
  double w = width.value();
  if (!(w > 0) || !std::isfinite(w)) {
    width = {};
    w = 1;
  }
  double start = std::floor(stats.min / w);
  // The bin of the largest value, computed as the engine computes every
  // bin. Whole numbers keep half-open bins; otherwise a largest value on an
  // edge goes to the bin below it, so an edge never opens a bin of its own.
  double top = stats.max / w - start;
  auto last = static_cast<int64_t>(top);
  if (!integers && top >= 1 && top == std::trunc(top)) --last;
  last = std::clamp<int64_t>(last, 0, kChartMaxBins - 1);
  bool integralEdges = integers && width.integral();
  answer.bins->type = "number";
  answer.bins->width = w;
  answer.bins->integers = integers;
  std::string sql = "SELECT max(0, min(CAST(v / ? - ? AS INTEGER), ?)) AS bin" + q.values() + " FROM (SELECT " + q.x +
                    " AS v" + q.yColumns() + " FROM " + q.table + q.where + ") WHERE " + std::string(kIsNumber) +
                    " GROUP BY bin ORDER BY bin";
  std::vector<sqlite::Value> params{w, start, last};
  params.insert(params.end(), q.params.begin(), q.params.end());
  return writeBins(
      db, watch, q, sql, params, answer.groupsJson,
      [&](json::JsonWriter& out, int64_t bin) {
        writeEdge(out, width.edge(start + static_cast<double>(bin)), integralEdges);
        writeEdge(out, width.edge(start + static_cast<double>(bin) + 1), integralEdges);
      },
      [](int64_t) { return false; });
}

struct DateUnit {
  std::string_view name;
  int64_t seconds;  // hour and day: the length; 0 for months and years
};
constexpr std::array kDateUnits{DateUnit{"hour", 3600}, DateUnit{"day", 86400}, DateUnit{"month", 0},
                                DateUnit{"year", 0}};

std::chrono::sys_seconds fromJulianDay(double day) {
  return std::chrono::sys_seconds(std::chrono::seconds(std::llround((day - 2440587.5) * 86400)));
}

std::chrono::year_month_day civilDay(std::chrono::sys_seconds at) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(at));
}

int64_t monthNumber(std::chrono::year_month_day day) {
  return static_cast<int64_t>(static_cast<int>(day.year())) * 12 + static_cast<unsigned>(day.month()) - 1;
}

// The text of bin `n` (counted from year zero) of `unit`: "2026", "2026-03",
// "2026-03-14" or "2026-03-14 09:00".
std::string dateLabel(std::string_view unit, int64_t n) {
  char text[32];
  if (unit == "year") {
    std::snprintf(text, sizeof text, "%04lld", static_cast<long long>(n));
  } else if (unit == "month") {
    std::snprintf(text, sizeof text, "%04lld-%02lld", static_cast<long long>(n / 12),
                  static_cast<long long>(n % 12 + 1));
  } else {
    int64_t length = unit == "hour" ? 3600 : 86400;
    std::chrono::sys_seconds at{std::chrono::seconds(n * length - kYearZeroSeconds)};
    auto day = civilDay(at);
    auto hour = std::chrono::duration_cast<std::chrono::hours>(at - std::chrono::floor<std::chrono::days>(at)).count();
    int written = std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    if (unit == "hour")
      std::snprintf(text + written, sizeof text - written, " %02lld:00", static_cast<long long>(hour));
  }
  return text;
}

Status dateBins(sqlite::Database& db, QueryWatch& watch, const ChartSql& q, const BinStats& stats,
                const std::string& askedUnit, ChartAnswer& answer) {
  auto from = fromJulianDay(stats.minDay), to = fromJulianDay(stats.maxDay);
  auto firstDay = civilDay(from), lastDay = civilDay(to);
  int64_t firstYear = static_cast<int>(firstDay.year()), lastYear = static_cast<int>(lastDay.year());
  auto span = [&](const DateUnit& unit) -> int64_t {
    if (unit.name == "month") return monthNumber(lastDay) - monthNumber(firstDay) + 1;
    if (unit.name == "year") return lastYear - firstYear + 1;
    auto count = [&](std::chrono::sys_seconds at) {
      return (at.time_since_epoch().count() + kYearZeroSeconds) / unit.seconds;
    };
    return count(to) - count(from) + 1;
  };
  std::string unit = askedUnit;
  int64_t step = 1;
  if (unit.empty() || unit == "auto") {
    // The finest unit that still draws as a histogram, not as a comb.
    if (stats.timed > 0 && span(kDateUnits[0]) <= 72) {
      unit = "hour";
    } else if (span(kDateUnits[1]) <= 92) {
      unit = "day";
    } else if (span(kDateUnits[2]) <= 72) {
      unit = "month";
    } else {
      unit = "year";
      for (int64_t nice : {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000}) {
        step = nice;
        if (lastYear / nice - firstYear / nice + 1 <= 60) break;
      }
    }
  } else {
    const auto* chosen =
        std::find_if(kDateUnits.begin(), kDateUnits.end(), [&](const DateUnit& u) { return u.name == unit; });
    int64_t bins = span(*chosen);
    if (bins > kChartMaxBins) {
      return fail(tooManyBins("A histogram by " + unit + " would have " + std::to_string(bins) + " bins (at most " +
                              std::to_string(kChartMaxBins) + "): choose a larger unit"));
    }
  }
  answer.bins->type = "date";
  answer.bins->unit = unit;
  answer.bins->step = step;

  std::string bin;
  if (unit == "hour" || unit == "day") {
    bin = "(unixepoch(v) + " + std::to_string(kYearZeroSeconds) + ") / " + (unit == "hour" ? "3600" : "86400");
  } else if (unit == "month") {
    bin = "CAST(strftime('%Y', v) AS INTEGER) * 12 + CAST(strftime('%m', v) AS INTEGER) - 1";
  } else {
    bin = "CAST(strftime('%Y', v) AS INTEGER) / " + std::to_string(step);
  }
  std::string sql = "SELECT " + bin + " AS bin" + q.values() + " FROM (SELECT " + q.x + " AS v" + q.yColumns() +
                    " FROM " + q.table + q.where + ") WHERE " + std::string(kLooksLikeDate) +
                    " AND julianday(v) IS NOT NULL GROUP BY bin ORDER BY bin";
  std::optional<int64_t> firstBin;
  return writeBins(
      db, watch, q, sql, q.params, answer.groupsJson,
      [&](json::JsonWriter& out, int64_t n) {
        out.string(dateLabel(unit, n * step));
        out.string(dateLabel(unit, (n + 1) * step));
      },
      [&](int64_t n) {
        if (!firstBin) firstBin = n;
        return n - *firstBin >= kChartMaxBins;
      });
}

Status chartHistogram(sqlite::Database& db, QueryWatch& watch, const ChartSql& q, const std::string& column,
                      int64_t asked, const std::string& unit, ChartAnswer& answer) {
  std::string sql =
      "SELECT count(*), count(v), count(CASE WHEN n THEN 1 END), min(CASE WHEN n THEN v END), "
      "max(CASE WHEN n THEN v END), count(CASE WHEN n AND typeof(v) = 'real' THEN 1 END), count(j), min(j), max(j), "
      "count(CASE WHEN j - 0.5 <> CAST(j - 0.5 AS INTEGER) THEN 1 END), count(CASE WHEN typeof(v) = 'text' THEN 1 END), "
      "count(CASE WHEN typeof(v) IN ('integer', 'real') THEN 1 END) "
      "FROM (SELECT v, " +
      std::string(kIsNumber) + " AS n, CASE WHEN " + std::string(kLooksLikeDate) +
      " THEN julianday(v) END AS j FROM (SELECT " + q.x + " AS v FROM " + q.table + q.where + "))";
  BinStats stats;
  auto read = eachRow(db, watch, sql, q.params, [&](const sqlite::Statement& stmt) {
    stats.rows = stmt.columnInt(0);
    stats.values = stmt.columnInt(1);
    stats.numbers = stmt.columnInt(2);
    stats.min = stmt.columnDouble(3);
    stats.max = stmt.columnDouble(4);
    stats.reals = stmt.columnInt(5);
    stats.dates = stmt.columnInt(6);
    stats.minDay = stmt.columnDouble(7);
    stats.maxDay = stmt.columnDouble(8);
    stats.timed = stmt.columnInt(9);
    stats.texts = stmt.columnInt(10);
    stats.stored = stmt.columnInt(11);
  });
  if (!read) return read;

  answer.bins = ChartBins{};
  answer.bins->rows = stats.rows;
  answer.bins->nulls = stats.rows - stats.values;
  // At least half the values must be of the kind binned; the rest are
  // counted as skipped, not dropped unseen.
  if (stats.stored > 0 && stats.stored * 2 >= stats.values && stats.stored >= stats.dates) {
    // Infinities are numbers no bin holds: skipped.
    answer.bins->skipped = stats.values - stats.numbers;
    if (stats.numbers > 0) return numberBins(db, watch, q, stats, asked, answer);
    answer.bins->type = "number";
    answer.groupsJson = "[]";
    return {};
  }
  if (stats.dates > 0 && stats.dates * 2 >= stats.values) {
    answer.bins->skipped = stats.values - stats.dates;
    return dateBins(db, watch, q, stats, unit, answer);
  }
  if (stats.values == 0) {
    answer.bins->type = "number";
    answer.groupsJson = "[]";
    return {};
  }
  std::string holds = stats.texts * 2 >= stats.values ? "text" : "values that are neither numbers nor dates";
  return fail(ErrorKind::InvalidInput, "A histogram needs a numeric or date column: '" + column + "' holds " + holds,
              "CHART_NOT_NUMERIC");
}

}  // namespace

Result<ChartAnswer> chartListing(sqlite::Database& db, TableCaches& caches, const ChartRequest& request,
                                 QueryWatch& watch) {
  const auto* aggregate = std::find_if(kAggregates.begin(), kAggregates.end(),
                                       [&](const Aggregate& a) { return a.name == request.aggregate; });
  if (aggregate == kAggregates.end()) {
    return fail(refused("Unknown aggregate: " + request.aggregate + " (count, sum, avg, min or max)"));
  }
  bool histogram = request.kind == "histogram";
  if (!histogram && !request.kind.empty() && request.kind != "groups") {
    return fail(refused("Unknown chart kind: " + request.kind + " (groups or histogram)"));
  }
  if (request.x.empty()) return fail(refused("x is required"));
  if (request.y.empty() && aggregate->name != "count") return fail(refused("y is required for " + request.aggregate));
  if (request.y.size() > kChartValues) {
    return fail(refused("At most " + std::to_string(kChartValues) + " y columns"));
  }
  for (size_t i = 0; i < request.y.size(); ++i) {
    if (std::find(request.y.begin(), request.y.begin() + static_cast<std::ptrdiff_t>(i), request.y[i]) !=
        request.y.begin() + static_cast<std::ptrdiff_t>(i)) {
      return fail(refused("Repeated y column: " + request.y[i]));
    }
  }
  int64_t bins = 0;
  if (histogram) {
    if (!request.series.empty()) return fail(refused("A histogram takes no series"));
    if (!request.bins.empty()) {
      const auto* end = request.bins.data() + request.bins.size();
      auto [ptr, ec] = std::from_chars(request.bins.data(), end, bins);
      if (ec != std::errc() || ptr != end || bins < 1 || bins > kChartAskedBins) {
        return fail(refused("bins must be a whole number from 1 to " + std::to_string(kChartAskedBins)));
      }
    }
    bool knownUnit =
        request.unit.empty() || request.unit == "auto" ||
        std::any_of(kDateUnits.begin(), kDateUnits.end(), [&](const DateUnit& u) { return u.name == request.unit; });
    if (!knownUnit) return fail(refused("Unknown unit: " + request.unit + " (auto, hour, day, month or year)"));
  }

  auto shape = caches.schemas.table(db, request.listing.table);
  if (!shape) return fail(shape.error().wrap("Failed to get table schema").withCode("SCHEMA_FAILED"));
  const auto& columns = (*shape)->columns;
  if (columns.empty()) return fail(ErrorKind::NotFound, "No such table: " + request.listing.table, "NOT_FOUND");
  // Exactly as named: the client offers the columns the table reports.
  auto known = [&](const std::string& name) {
    return std::any_of(columns.begin(), columns.end(), [&](const TableInfo& c) { return c.Name == name; });
  };
  std::vector<std::string> named{request.x};
  if (!request.series.empty()) named.push_back(request.series);
  named.insert(named.end(), request.y.begin(), request.y.end());
  for (const auto& name : named) {
    if (!known(name)) return fail(refused("Unknown chart column: " + name));
  }

  RowsRequest filterOnly = request.listing;
  filterOnly.sort.clear();
  auto listing = checkedListing(db, caches, filterOnly);
  if (!listing) return fail(listing.error());
  const WhereFragment& where = listing->where;
  if (where.unbindable) return fail(*where.unbindable);

  ChartSql q;
  q.table = sqlite::quoteIdent(listing->table);
  q.where = where.sql;
  q.params = where.params;
  q.x = sqlite::quoteIdent(request.x);
  if (!request.series.empty()) q.series = sqlite::quoteIdent(request.series);
  for (const auto& y : request.y) q.y.push_back(sqlite::quoteIdent(y));
  q.function = std::string(aggregate->function);
  q.count = request.y.empty();

  ChartAnswer answer;
  auto done = histogram ? chartHistogram(db, watch, q, request.x, bins, request.unit, answer)
                        : chartGroups(db, watch, q, answer);
  if (!done) return fail(done.error());
  return answer;
}

void writeChart(json::JsonWriter& j, const ChartRequest& request, const ChartAnswer& answer) {
  j.beginObject().key("x").string(request.x).key("series");
  if (request.series.empty()) {
    j.null();
  } else {
    j.string(request.series);
  }
  j.key("agg").string(request.aggregate).key("y").beginArray();
  for (const auto& y : request.y) j.string(y);
  j.endArray().key("kind").string(answer.bins ? "histogram" : "groups");
  j.key("groups").raw(answer.groupsJson).key("truncated").boolean(answer.truncated).key("others");
  if (answer.others) {
    const auto& o = *answer.others;
    j.beginObject().key("groups").integer(o.groups).key("series").integer(o.series).key("rows").integer(o.rows);
    j.key("cells").raw(o.cellsJson).endObject();
  } else {
    j.null();
  }
  if (answer.bins) {
    const auto& b = *answer.bins;
    j.key("bins").beginObject().key("type").string(b.type);
    if (b.type == "date") {
      j.key("unit").string(b.unit).key("step").integer(b.step);
    } else {
      j.key("width").real(b.width).key("integers").boolean(b.integers);
    }
    j.key("rows").integer(b.rows).key("nulls").integer(b.nulls).key("skipped").integer(b.skipped).endObject();
  }
  j.endObject();
}

}  // namespace tessaly
