#include "service/console/console.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <tuple>

#include "json/writer.hpp"
#include "service/console/sql_console.hpp"
#include "service/rows/cell_value.hpp"
#include "service/script/sql_dump.hpp"
#include "service/sqlite/quote.hpp"
#include "service/sqlite/write_gate.hpp"
#include "util/lock_wait.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

// How long past its time limit a run may take to notice its interrupt
// before the request is answered without it.
constexpr auto kAnswerMargin = std::chrono::milliseconds(1000);
// A time limit asked for is clamped to this; none asked for means 30 s.
constexpr int64_t kMaxTimeoutSeconds = 3600;
constexpr int64_t kDefaultTimeoutSeconds = 30;
// The console's answer stops growing here (its rows marked "truncated"); the
// streamed export has no such bound.
constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;
// A full scan of a table this large is marked in a plan.
constexpr int64_t kLargeTable = 10000;

std::string errorBody(const std::string& message, std::string_view code) {
  std::string body;
  json::JsonWriter j(body);
  j.beginObject().key("error").string(message).key("code").string(code).endObject();
  return body;
}

ConsoleAnswer errorAnswer(int status, const std::string& message, std::string_view code) {
  ConsoleAnswer answer{status, errorBody(message, code)};
  answer.error = message;
  return answer;
}

// A lock held elsewhere that outlasted the wait is the data endpoints' 503.
ConsoleAnswer sqlError(const Error& e) {
  if (e.is(ErrorKind::Busy)) return errorAnswer(503, "SQL 执行错误: " + e.message(), kLockedCode);
  return errorAnswer(400, "SQL 执行错误: " + e.message(), "SQL_ERROR");
}

int64_t elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A SELECT: its rows as arrays under the column names. A file check's
// report (`report`) is answered as far as it got when the engine stops at a
// damaged page after it: the report says what is damaged.
ConsoleAnswer runQuery(sqlite::Connection& conn, const std::string& sql, bool report) {
  auto start = std::chrono::steady_clock::now();
  auto stmt = conn.prepare(sql);
  Result<bool> row = stmt ? stmt->step() : Result<bool>(std::unexpected(stmt.error()));
  if (!row) return sqlError(row.error());
  std::string body;
  bool truncated = false;
  json::JsonWriter j(body);
  j.beginObject().key("columns").beginArray();
  for (int c = 0; c < stmt->columnCount(); ++c) j.string(stmt->columnName(c));
  j.endArray().key("rows");
  auto dates = dateTimeColumns(*stmt);
  int64_t count = 0;
  std::vector<std::array<int64_t, 3>> blobs;                     // row, column, size in bytes
  std::vector<std::tuple<int64_t, int, std::string>> dateTexts;  // row, column, stored text
  if (!*row) {
    j.null();
  } else {
    j.beginArray();
    while (row && *row) {
      ++count;
      j.beginArray();
      for (int c = 0; c < stmt->columnCount(); ++c) {
        if (stmt->columnType(c) == sqlite::ColumnType::Blob) {
          blobs.push_back({count - 1, c, static_cast<int64_t>(stmt->columnBlob(c).size())});
        } else if (dates[static_cast<size_t>(c)] && stmt->columnType(c) == sqlite::ColumnType::Text &&
                   parseDateTime(stmt->columnText(c))) {
          dateTexts.emplace_back(count - 1, c, std::string(stmt->columnText(c)));
        }
        writeCellJson(j, *stmt, c, dates[static_cast<size_t>(c)]);
      }
      j.endArray();
      if (body.size() >= kMaxAnswerBytes) {
        truncated = true;
        break;
      }
      row = stmt->step();
    }
    j.endArray();
  }
  if (!row && report && count > 0 && row.error().is(ErrorKind::Corrupt)) row = false;
  if (!row) return errorAnswer(400, "行迭代错误: " + row.error().message(), "ROW_ERROR");
  int64_t duration = elapsedMs(start);
  j.key("affected").integer(0).key("duration_ms").integer(duration).key("is_select").boolean(true);
  if (truncated) j.key("truncated").boolean(true);
  // Blobs travel as text made of their bytes, which the client cannot tell
  // from text: their positions and sizes follow, when there are any.
  if (!blobs.empty()) {
    j.key("blobs").beginArray();
    for (const auto& [r, c, size] : blobs) j.beginArray().integer(r).integer(c).integer(size).endArray();
    j.endArray();
  }
  // Date-times go out in RFC 3339 form; the screens show the text the file holds.
  if (!dateTexts.empty()) {
    j.key("dateTexts").beginArray();
    for (const auto& [r, c, text] : dateTexts) j.beginArray().integer(r).integer(c).string(text).endArray();
    j.endArray();
  }
  j.endObject();
  ConsoleAnswer answer{200, std::move(body)};
  answer.rows = count;
  answer.durationMs = duration;
  return answer;
}

// A command text, statement after statement. A text that ends inside a
// transaction would have it rolled back silently when the connection goes
// back to the pool: roll it back now and say so.
ConsoleAnswer runCommand(sqlite::Connection& conn, const std::string& sql, const std::function<Status()>& beforeWrite) {
  auto start = std::chrono::steady_clock::now();
  int64_t totalBefore = conn.totalChanges();
  auto result = conn.execScript(sql, beforeWrite);
  bool leftOpen = conn.inTransaction();
  if (leftOpen) (void)conn.execScript("ROLLBACK");
  if (!result) return sqlError(result.error());
  if (leftOpen) {
    return errorAnswer(400, "SQL 执行错误: 语句结束时事务仍未提交（缺少 COMMIT），所做修改已全部回滚",
                       "TRANSACTION_OPEN");
  }
  // changes() reports the connection's latest INSERT/UPDATE/DELETE, which
  // on a pooled connection may belong to an earlier request.
  int64_t affected = conn.totalChanges() == totalBefore ? 0 : result->changes;
  int64_t duration = elapsedMs(start);
  std::string body;
  json::JsonWriter j(body);
  j.beginObject().key("columns").null().key("rows").null().key("affected").integer(affected);
  j.key("duration_ms").integer(duration).key("is_select").boolean(false).endObject();
  ConsoleAnswer answer{200, std::move(body)};
  answer.affected = affected;
  answer.durationMs = duration;
  return answer;
}

// The shared start of every piece of user SQL: a leased connection whose
// values are capped (a single engine call, replace() over a huge text say,
// cannot be interrupted: bounding the values it may build bounds its time)
// and whose ATTACH / VACUUM INTO stay in the user's folder.
struct UserSqlSession {
  UserSqlSession(sqlite::Lease leased, const FileManager& files, const std::string& uid)
      : lease(std::move(leased)), fence(userFence(lease.conn(), files, uid)) {
    lease.conn().capValueLength();
  }
  sqlite::Lease lease;
  sqlite::FileFence fence;
};

Result<std::unique_ptr<UserSqlSession>> openUserSql(sqlite::Database& db, const FileManager& files,
                                                    const std::string& uid) {
  auto lease = db.acquire();
  if (!lease) return fail(lease.error());
  return std::make_unique<UserSqlSession>(std::move(*lease), files, uid);
}

// The run itself, on its own thread. From its first statement that may
// change the file, a command holds the file's write gate to its end
// (waiting for it within the time limit); reading needs no gate.
ConsoleAnswer execute(ConsoleRun& run, sqlite::Database& db, const FileManager& files, const std::string& uid,
                      const std::string& sql, bool confirmed, CancelScope::Clock::time_point deadline,
                      const Recording& recording) {
  auto session = openUserSql(db, files, uid);
  if (!session) return sqlError(session.error());
  run.attach((*session)->lease.interrupter());
  sqlite::Connection& conn = (*session)->lease.conn();
  // The engine, not the first word, tells a query from a command.
  auto text = classifyConsoleText(conn, sql);
  if (!text) return sqlError(text.error());
  switch (*text) {
    case ConsoleText::Empty: return errorAnswer(400, "SQL 不能为空", "EMPTY_SQL");
    case ConsoleText::Several: return errorAnswer(400, "SELECT 查询不能包含多条语句", "MULTI_STATEMENT");
    case ConsoleText::Query: return runQuery(conn, sql, isFileCheckText(sql));
    case ConsoleText::Command: break;
  }
  if (!confirmed) {
    ConsoleAnswer asked = errorAnswer(200, "需要确认", "NEEDS_CONFIRM");
    asked.unconfirmed = true;
    return asked;
  }
  std::optional<sqlite::WriteGate::Hold> hold;
  // The command's record starts with the hold of the gate, once a pending
  // record of a process that died is settled.
  std::optional<CommandRecorder> recorder;
  auto enterGate = [&]() -> Status {
    if (hold) return {};
    auto entered = db.gate().enter(deadline, [&run] { return run.stopped(); });
    if (!entered) return std::unexpected(entered.error());
    hold.emplace(std::move(*entered));
    if (!recording) return {};
    if (!conn.inTransaction()) {
      if (auto settled = reconcilePending(conn, *recording.log, ChangeLog::fileKey(db.path())); !settled) {
        return settled;
      }
    }
    auto started = CommandRecorder::start(conn, recording);
    if (!started) return fail(started.error());
    recorder.emplace(std::move(*started));
    return {};
  };
  // A statement that changes the schema gets a copy of the file kept first.
  sqlite::FileFence& fence = (*session)->fence;
  auto beforeWrite = [&]() -> Status {
    if (auto entered = enterGate(); !entered) return entered;
    if (recorder && fence.takeSchemaChange()) return recorder->beforeSchemaChange(db.path(), sql);
    return {};
  };
  ConsoleAnswer answer = runCommand(conn, sql, beforeWrite);
  if (recorder) {
    if (auto kept = recorder->finish(db.path(), sql); !kept) logf("Change log (%s): %v", db.path(), kept.error());
  }
  return answer;
}

// Finished records are passed on when this much is waiting, or when the last
// hand-over is this old: large pieces keep the system calls few, the age
// bound keeps a slow query's rows from waiting for their neighbours.
constexpr size_t kFlushBytes = 32 * 1024;
constexpr auto kFlushAge = std::chrono::milliseconds(20);

class Sink {
 public:
  explicit Sink(ExportStream& w) : w_(w), last_(std::chrono::steady_clock::now()) {}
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
  ExportStream& w_;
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
void abortExport(ExportStream& w, Sink& sink, const char* format, const Error& cause) {
  logf("%s export failed after the first rows: %v", format, cause);
  sink.flush();
  w.abort();
}

void writeCsv(ExportStream& w, sqlite::Statement& stmt, Result<bool> row, std::string_view fileName) {
  w.start("text/csv; charset=utf-8", fileName);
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

void writeJson(ExportStream& w, sqlite::Statement& stmt, Result<bool> row, std::string_view fileName) {
  w.start("application/json; charset=utf-8", fileName);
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

// One INSERT statement per row, values as a dump writes them.
void writeInserts(ExportStream& w, sqlite::Statement& stmt, Result<bool> row, std::string_view table,
                  std::string_view fileName) {
  w.start("application/sql; charset=utf-8", fileName);
  Sink sink(w);
  std::string head = "INSERT INTO " + sqlite::quoteIdent(table) + "(";
  for (int c = 0; c < stmt.columnCount(); ++c) head += (c > 0 ? "," : "") + sqlite::quoteIdent(stmt.columnName(c));
  head += ") VALUES(";
  std::string record;
  while (row && *row) {
    record += head;
    for (int c = 0; c < stmt.columnCount(); ++c) {
      if (c > 0) record += ',';
      appendSqlLiteral(record, stmt, c);
    }
    record += ");\n";
    if (!sink.put(record)) return;
    row = stmt.step();
  }
  if (!row) {
    abortExport(w, sink, "SQL", row.error());
    return;
  }
  sink.flush();
}

}  // namespace

void streamRows(ExportStream& out, sqlite::Statement& stmt, Result<bool> first, ExportFormat format,
                std::string_view table) {
  std::string base = table.empty() ? "export" : std::string(table);
  switch (format) {
    case ExportFormat::Csv: writeCsv(out, stmt, std::move(first), base + ".csv"); return;
    case ExportFormat::Json: writeJson(out, stmt, std::move(first), base + ".json"); return;
    case ExportFormat::Sql: writeInserts(out, stmt, std::move(first), base, base + ".sql"); return;
  }
}

ConsoleAnswer Console::run(const ConsoleTarget& target, const ConsoleRequest& request,
                           const std::function<bool()>& clientGone) {
  std::string sql(trimSpace(request.sql));
  if (sql.empty()) return errorAnswer(400, "SQL 不能为空", "EMPTY_SQL");
  auto started = std::chrono::steady_clock::now();

  int64_t seconds =
      request.timeoutSeconds > 0 ? std::min(request.timeoutSeconds, kMaxTimeoutSeconds) : kDefaultTimeoutSeconds;
  auto deadline = deadlineAfter(std::chrono::seconds(seconds));
  auto run = std::make_shared<ConsoleRun>(deadline);
  uint64_t token = runs_.add(target.dbID, run);
  Recording recording;
  if (changes_) recording = Recording{changes_, target.uid, target.userName};
  std::thread([run, db = target.db, files = files_, uid = target.uid, sql, confirmed = request.confirm, deadline,
               recording] {
    // The run's own thread: its waits for locks held elsewhere have a budget of their own.
    LockWaitBudget lockWait;
    run->finish(execute(*run, *db, *files, uid, sql, confirmed, deadline, recording));
  }).detach();
  auto answer = run->await(clientGone, kAnswerMargin);
  runs_.remove(target.dbID, token);
  // Without an answer the run was stopped and has not ended yet (or its
  // client left): it was interrupted either way.
  if (!answer) {
    answer = errorAnswer(400, "SQL 执行错误: interrupted", "SQL_ERROR");
    answer->durationMs = elapsedMs(started);
  } else if (!answer->error.empty()) {
    answer->durationMs = elapsedMs(started);
  }
  // A command waiting for its confirmation has not run.
  if (!answer->unconfirmed) remember(target, sql, *answer);
  return std::move(*answer);
}

// The history entry goes to the user's book in memory at once; the book's
// writer puts it on disk without holding up the next request.
void Console::remember(const ConsoleTarget& target, const std::string& sql, const ConsoleAnswer& answer) {
  if (!book_) return;
  QueryRun entry;
  entry.sql = sql;
  entry.path = target.path;
  entry.durationMs = answer.durationMs;
  entry.rows = answer.rows;
  entry.affected = answer.affected;
  entry.error = answer.error;
  book_->record(target.uid, std::move(entry));
}

ConsoleAnswer Console::plan(const ConsoleTarget& target, std::string_view text) {
  std::string sql(trimSpace(text));
  while (!sql.empty() && sql.back() == ';') sql = std::string(trimSpace(sql.substr(0, sql.size() - 1)));
  if (sql.empty()) return errorAnswer(400, "SQL 不能为空", "EMPTY_SQL");
  auto start = std::chrono::steady_clock::now();
  auto session = openUserSql(*target.db, *files_, target.uid);
  if (!session) return sqlError(session.error());
  auto plan = explainQuery((*session)->lease.conn(), sql);
  if (!plan) return sqlError(plan.error());
  if (plan->severalStatements) return errorAnswer(400, "只能分析一条语句", "MULTI_STATEMENT");
  std::string body;
  json::JsonWriter j(body);
  j.beginObject().key("plan").beginArray();
  for (const auto& node : plan->nodes) {
    j.beginObject().key("id").integer(node.id).key("parent").integer(node.parent).key("detail").string(node.detail);
    if (!node.table.empty()) {
      j.key("full_scan").boolean(true).key("table").string(node.table).key("rows").integer(node.rows);
      j.key("rows_capped").boolean(node.rowsCapped).key("large").boolean(node.rows >= kLargeTable);
    }
    j.endObject();
  }
  j.endArray().key("duration_ms").integer(elapsedMs(start)).endObject();
  return ConsoleAnswer{200, std::move(body)};
}

Status Console::checkExportText(std::string_view text) {
  std::string_view sql = trimSpace(text);
  if (sql.empty()) return fail(ErrorKind::InvalidInput, "缺少 sql 参数", "SQL_REQUIRED");
  if (!isSelectText(sql) || hasMoreAfterFirstSemicolon(sql)) {
    return fail(ErrorKind::InvalidInput, "仅支持 SELECT 查询导出", "SELECT_ONLY");
  }
  return {};
}

Status Console::exportQuery(const ConsoleTarget& target, std::string_view text, ExportFormat format,
                            const CancelScope& scope, ExportStream& out) {
  if (auto ok = checkExportText(text); !ok) return ok;
  std::string sql(trimSpace(text));
  // The user's SQL is the input: whatever the engine says of it is a 400,
  // but a lock held elsewhere is the data endpoints' 503.
  auto sqlFailure = [](const Error& e) {
    bool locked = e.is(ErrorKind::Busy);
    return fail(locked ? ErrorKind::Busy : ErrorKind::InvalidInput, "SQL 执行错误: " + e.message(),
                locked ? kLockedCode : "SQL_ERROR");
  };
  auto session = openUserSql(*target.db, *files_, target.uid);
  if (!session) return sqlFailure(session.error());
  Watchdog watchdog(scope, (*session)->lease.interrupter());
  auto stmt = (*session)->lease.conn().prepare(sql);
  Result<bool> first = stmt ? stmt->step() : Result<bool>(std::unexpected(stmt.error()));
  if (!first) return sqlFailure(first.error());
  streamRows(out, *stmt, std::move(first), format == ExportFormat::Sql ? ExportFormat::Csv : format, "");
  return {};
}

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

}  // namespace tessaly
