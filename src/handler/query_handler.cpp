#include "handler/query_handler.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <thread>
#include <tuple>

#include "handler/sql_console.hpp"
#include "http/json_response.hpp"
#include "json/reader.hpp"
#include "service/cell_value.hpp"
#include "service/sqlite/database.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

constexpr size_t kMaxBody = 1024 * 1024;

struct QueryRequest {
  std::string sql;
  int64_t timeout = 0;
  bool confirm = false;
};

std::string errorBody(const std::string& message, const char* code) {
  std::string body;
  json::JsonWriter j(body);
  j.beginObject().key("error").string(message).key("code").string(code).endObject();
  return body;
}

ConsoleAnswer errorAnswer(int status, const std::string& message, const char* code) {
  ConsoleAnswer answer{status, errorBody(message, code)};
  answer.error = message;
  return answer;
}

ConsoleAnswer sqlError(const Error& e) { return errorAnswer(400, "SQL 执行错误: " + e.message(), "SQL_ERROR"); }

// How long past its time limit a run may take to notice its interrupt
// before the request is answered without it.
constexpr auto kAnswerMargin = std::chrono::milliseconds(1000);
// A time limit asked for is clamped to this; none asked for means 30 s.
constexpr int64_t kMaxTimeoutSeconds = 3600;
constexpr int64_t kDefaultTimeoutSeconds = 30;
// The console's answer stops growing here (its rows marked "truncated"); the
// streamed export has no such bound.
constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;

Result<QueryRequest> decodeRequest(const std::string& body) {
  if (body.size() > kMaxBody) return fail(ErrorKind::InvalidInput, "http: request body too large");
  auto object = json::parseObjectBody(body);
  if (!object) return fail(object.error());
  QueryRequest request;
  if (auto ok = json::readStringMember(*object, "sql", request.sql); !ok) return fail(ok.error());
  if (const auto* timeout = json::findMember(*object, "timeout"); timeout && !timeout->is_null()) {
    if (!timeout->is_int64()) {
      return fail(ErrorKind::InvalidInput, "json: cannot unmarshal " + boost::json::serialize(*timeout) +
                                               " into Go struct field queryRequest.timeout of type int");
    }
    request.timeout = timeout->get_int64();
  }
  if (const auto* confirm = json::findMember(*object, "confirm"); confirm && !confirm->is_null()) {
    if (!confirm->is_bool()) {
      return fail(ErrorKind::InvalidInput, "json: cannot unmarshal " + boost::json::serialize(*confirm) +
                                               " into Go struct field queryRequest.confirm of type bool");
    }
    request.confirm = confirm->get_bool();
  }
  return request;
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

// The run itself, on its own thread. From its first statement that may
// change the file, a command holds the file's write gate to its end
// (waiting for it within the time limit); reading needs no gate.
ConsoleAnswer execute(ConsoleRun& run, sqlite::Database& db, const FileManager& files, const std::string& uid,
                      const std::string& sql, bool query, CancelScope::Clock::time_point deadline) {
  std::optional<sqlite::WriteGate::Hold> hold;
  auto enterGate = [&]() -> Status {
    if (hold) return {};
    auto entered = db.gate().enter(deadline, [&run] { return run.stopped(); });
    if (!entered) return std::unexpected(entered.error());
    hold.emplace(std::move(*entered));
    return {};
  };
  auto lease = db.acquire();
  if (!lease) return sqlError(lease.error());
  run.attach(lease->interrupter());
  // A single engine call (replace() over a huge text, say) cannot be
  // interrupted: bounding the values it may build bounds its time.
  lease->conn().capValueLength();
  auto fence = userFence(lease->conn(), files, uid);
  return query ? runQuery(lease->conn(), sql, isFileCheckText(sql)) : runCommand(lease->conn(), sql, enterGate);
}

}  // namespace

void QueryHandler::answerError(http::ResponseWriter& w, int status, const std::string& message, const char* code) {
  response::JSON(w, status, errorBody(message, code));
}

DatabaseManager::Handle QueryHandler::ownedDatabase(http::Request& r, http::ResponseWriter& w,
                                                    std::optional<OpenedDB>& owned) {
  std::string id = r.param("dbID");
  owned = opened_->ownedBy(id, r.user ? &*r.user : nullptr);
  auto db = owned ? dbManager_->Get(id) : nullptr;
  if (!db) answerError(w, 404, "数据库 " + id + " 未找到或未打开", "DB_NOT_FOUND");
  return db;
}

void QueryHandler::Query(http::Request& r, http::ResponseWriter& w) {
  auto request = decodeRequest(r.body);
  if (!request) {
    answerError(w, 400, "请求体解析失败: " + request.error().message(), "INVALID_REQUEST");
    return;
  }
  std::string sql(trimSpace(request->sql));
  if (sql.empty()) {
    answerError(w, 400, "SQL 不能为空", "EMPTY_SQL");
    return;
  }
  std::optional<OpenedDB> owned;
  auto db = ownedDatabase(r, w, owned);
  if (!db) return;
  auto started = std::chrono::steady_clock::now();
  bool query = isSelectText(sql) || isFileCheckText(sql);
  if (query && hasMoreAfterFirstSemicolon(sql)) {
    std::string message = "SELECT 查询不能包含多条语句";
    answerError(w, 400, message, "MULTI_STATEMENT");
    remember(owned->uid, owned->webdavPath, sql, ConsoleAnswer{400, "", {}, {}, 0, message});
    return;
  }
  if (!query && !request->confirm) {
    answerError(w, 200, "需要确认", "NEEDS_CONFIRM");
    return;
  }

  int64_t seconds = request->timeout > 0 ? std::min(request->timeout, kMaxTimeoutSeconds) : kDefaultTimeoutSeconds;
  auto deadline = deadlineAfter(std::chrono::seconds(seconds));
  auto run = std::make_shared<ConsoleRun>(deadline);
  const std::string id = r.param("dbID");
  uint64_t token = runs_.add(id, run);
  std::thread([run, db, files = fileManager_, uid = owned->uid, sql, query, deadline] {
    run->finish(execute(*run, *db, *files, uid, sql, query, deadline));
  }).detach();
  auto answer = run->await(r.clientGoneProbe, kAnswerMargin);
  runs_.remove(id, token);
  // Without an answer the run was stopped and has not ended yet (or its
  // client left): it was interrupted either way.
  if (!answer) {
    answer = errorAnswer(400, "SQL 执行错误: interrupted", "SQL_ERROR");
    answer->durationMs = elapsedMs(started);
  } else if (!answer->error.empty()) {
    answer->durationMs = elapsedMs(started);
  }
  response::JSON(w, answer->status, std::move(answer->body));
  remember(owned->uid, owned->webdavPath, sql, *answer);
}

// The history entry goes to the user's book in memory at once; the book's
// writer puts it on disk without holding up the next request.
void QueryHandler::remember(const std::string& uid, const std::string& path, const std::string& sql,
                            const ConsoleAnswer& answer) {
  if (!book_) return;
  QueryRun entry;
  entry.sql = sql;
  entry.path = path;
  entry.durationMs = answer.durationMs;
  entry.rows = answer.rows;
  entry.affected = answer.affected;
  entry.error = answer.error;
  book_->record(uid, std::move(entry));
}

void QueryHandler::Cancel(http::Request& r, http::ResponseWriter& w) {
  std::string id = r.param("dbID");
  if (opened_->ownedBy(id, r.user ? &*r.user : nullptr)) runs_.stopAll(id);
  response::JSON(w, 200, [](json::JsonWriter& j) { j.beginObject().key("status").string("cancelled").endObject(); });
}

}  // namespace tessaly
