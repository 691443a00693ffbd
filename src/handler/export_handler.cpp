#include "handler/export_handler.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "handler/failure.hpp"
#include "handler/sql_console.hpp"
#include "http/json_response.hpp"
#include "service/cell_value.hpp"
#include "service/sqlite/database.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

// Finished records are passed on when this much is waiting, or when the last
// hand-over is this old: large pieces keep the system calls few, the age
// bound keeps a slow query's rows from waiting for their neighbours.
constexpr size_t kFlushBytes = 32 * 1024;
constexpr auto kFlushAge = std::chrono::milliseconds(20);

class Sink {
 public:
  explicit Sink(http::ResponseWriter& w) : w_(w), last_(std::chrono::steady_clock::now()) {}
  // Hands `record` to the response; false once the client is gone.
  bool put(std::string& record) {
    pending_ += record.size();
    bool ok = w_.write(record);
    record.clear();
    // The clock is read every few records only: reading it is not free.
    if (ok &&
        (pending_ >= kFlushBytes || (++records_ % 16 == 0 && std::chrono::steady_clock::now() - last_ >= kFlushAge))) {
      ok = flush();
    }
    return ok;
  }
  bool flush() {
    pending_ = 0;
    last_ = std::chrono::steady_clock::now();
    return w_.flush();
  }

 private:
  http::ResponseWriter& w_;
  size_t pending_ = 0;
  size_t records_ = 0;
  std::chrono::steady_clock::time_point last_;
};

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void csvCell(std::string& out, const sqlite::Statement& stmt, int c, bool dateColumn) {
  switch (stmt.columnType(c)) {
    case sqlite::ColumnType::Integer: appendInt(out, stmt.columnInt(c)); return;
    case sqlite::ColumnType::Float: appendCsvReal(out, stmt.columnDouble(c)); return;
    case sqlite::ColumnType::Text: {
      std::string_view text = stmt.columnText(c);
      if (dateColumn) {
        if (auto t = parseDateTime(text)) {
          std::string formatted;
          appendTimeString(formatted, *t);
          appendCsvField(out, formatted);
          return;
        }
      }
      appendCsvField(out, text);
      return;
    }
    case sqlite::ColumnType::Blob: appendCsvField(out, stmt.columnBlob(c)); return;
    case sqlite::ColumnType::Null: return;
  }
}

void jsonCell(json::JsonWriter& j, const sqlite::Statement& stmt, int c, bool dateColumn) {
  if (dateColumn && stmt.columnType(c) == sqlite::ColumnType::Text) {
    if (auto t = parseDateTime(stmt.columnText(c))) {
      std::string text;
      appendRfc3339(text, *t);
      j.string(text);
      return;
    }
  }
  writeCellJson(j, stmt, c, false);
}

// A statement that fails mid-way (a damaged page, an interruption) must not
// end as a complete download: the rows already sent go out, then the
// transfer is broken off so the client reports it as failed.
void abortExport(http::ResponseWriter& w, Sink& sink, const char* format, const Error& cause) {
  logf("%s export failed after the first rows: %v", format, cause);
  sink.flush();
  w.abort();
}

void writeCsv(http::ResponseWriter& w, sqlite::Statement& stmt, Result<bool> row) {
  w.header().set("Content-Type", "text/csv; charset=utf-8");
  w.header().set("Content-Disposition", "attachment; filename=\"export.csv\"");
  w.writeHeader(200);
  Sink sink(w);
  std::string record;
  for (int c = 0; c < stmt.columnCount(); ++c) {
    if (c > 0) record += ',';
    appendCsvField(record, stmt.columnName(c));
  }
  record += '\n';
  if (!sink.put(record) || !sink.flush()) {
    logf("CSV export header write error: %v", "client connection closed");
    return;
  }
  auto dates = dateTimeColumns(stmt);
  const int columns = stmt.columnCount();
  while (row && *row) {
    for (int c = 0; c < columns; ++c) {
      if (c > 0) record += ',';
      csvCell(record, stmt, c, dates[static_cast<size_t>(c)]);
    }
    record += '\n';
    if (!sink.put(record)) return;
    row = stmt.step();
  }
  if (!row) {
    abortExport(w, sink, "CSV", row.error());
    return;
  }
  sink.flush();
}

void writeJson(http::ResponseWriter& w, sqlite::Statement& stmt, Result<bool> row) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Content-Disposition", "attachment; filename=\"export.json\"");
  w.writeHeader(200);
  Sink sink(w);
  std::string record = "[";
  if (!sink.put(record) || !sink.flush()) return;
  auto dates = dateTimeColumns(stmt);
  // Each member name is encoded once, not once per row.
  std::vector<std::pair<std::string, int>> members;
  for (const auto& [name, c] : rowObjectOrder(stmt)) {
    std::string key;
    json::appendJsonString(key, name);
    members.emplace_back(key + ":", c);
  }
  bool first = true;
  while (row && *row) {
    if (!first) record += ',';
    first = false;
    json::JsonWriter j(record);
    j.beginObject();
    for (const auto& [key, c] : members) {
      j.raw(key);
      jsonCell(j, stmt, c, dates[static_cast<size_t>(c)]);
    }
    j.endObject();
    if (!sink.put(record)) return;
    row = stmt.step();
  }
  if (!row) {
    abortExport(w, sink, "JSON", row.error());
    return;
  }
  record = "]";
  sink.put(record);
  sink.flush();
}

}  // namespace

void appendCsvField(std::string& out, std::string_view field) {
  bool quote = field == "\\." || startsWithSpace(field);
  for (size_t i = 0; i < field.size() && !quote; ++i) {
    char c = field[i];
    quote = c == ',' || c == '"' || c == '\r' || c == '\n';
  }
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendCsvReal(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  // The buffer holds no terminating NUL: read the exponent within the text.
  std::string_view digits = text.substr(text.find('e') + 1);
  if (digits.front() == '+') digits.remove_prefix(1);
  int exponent = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
    out += text;
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

void ExportHandler::Export(http::Request& r, http::ResponseWriter& w) {
  bool json = r.query("format") == "json";
  std::string sql(trimSpace(r.query("sql")));
  if (sql.empty()) {
    response::Error(w, 400, "缺少 sql 参数");
    return;
  }
  if (!isSelectText(sql) || hasMoreAfterFirstSemicolon(sql)) {
    response::Error(w, 400, "仅支持 SELECT 查询导出");
    return;
  }
  std::string id = r.param("dbID");
  auto owned = opened_->ownedBy(id, r.user ? &*r.user : nullptr);
  auto db = owned ? dbManager_->Get(id) : nullptr;
  if (!db) {
    response::Error(w, 404, "数据库 " + id + " 未找到或未打开");
    return;
  }
  auto sqlError = [&](const Error& e) {
    // A lock held elsewhere that outlasted the wait is the data endpoints' 503.
    bool locked = e.is(ErrorKind::Busy);
    if (locked) w.header().set("Retry-After", kRetryAfterSeconds);
    response::Error(w, locked ? 503 : 400, "SQL 执行错误: " + e.message(), locked ? kLockedCode : "SQL_ERROR");
  };
  auto lease = db->acquire();
  if (!lease) {
    sqlError(lease.error());
    return;
  }
  // Bound to the request: no time limit, ends when the client goes away.
  CancelScope scope(nullptr, std::nullopt, r.clientGoneProbe);
  lease->conn().capValueLength();
  auto fence = userFence(lease->conn(), *fileManager_, owned->uid);
  Watchdog watchdog(scope, lease->interrupter());
  auto stmt = lease->conn().prepare(sql);
  Result<bool> first = stmt ? stmt->step() : Result<bool>(std::unexpected(stmt.error()));
  if (!first) {
    sqlError(first.error());
    return;
  }
  if (json) writeJson(w, *stmt, first);
  else writeCsv(w, *stmt, first);
}

}  // namespace tessaly
