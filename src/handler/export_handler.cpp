/*
 * Streams a query's result or a whole database to the client as a download. Both endpoints check
 * the request and find the open database first, then build a CancelScope on the request's probe
 * and a DownloadStream on the response, and hand the two to the service that produces the data. A
 * failed call is answered as a JSON error, and only a successful one reaches out.finish(), which
 * sends what is left.
 */
#include "handler/export_handler.hpp"

#include "handler/download_stream.hpp"
#include "handler/failure.hpp"
#include "handler/query_handler.hpp"
#include "http/json_response.hpp"
#include "service/script/sql_dump.hpp"

namespace tessaly {
namespace {

// The file's name with ".sql" for its extension, in characters every
// browser keeps in a Content-Disposition header.
std::string scriptName(std::string_view path) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // name.
  std::string_view base = path.substr(path.find_last_of('/') + 1);
  // A dot in first place is no extension: ".db" stays ".db", while "/a/my data.v2.db" becomes "my
  // data.v2" and ends as "my_data.v2.sql".
  if (auto dot = base.find_last_of('.'); dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
  std::string name;
  for (char c : base) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    // Works on bytes, so a three-byte UTF-8 character turns into three underscores.
    name += plain ? c : '_';
  }
  return (name.empty() ? "database" : name) + ".sql";
}

std::vector<std::string> tableList(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  // After a trailing comma start equals the size: "a," looks once more at position 2, finds an
  // empty name, drops it and stops.
  while (start <= text.size() && !text.empty()) {
    size_t comma = text.find(',', start);
    std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!name.empty()) names.push_back(std::move(name));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

}  // namespace

void ExportHandler::Export(http::Request& r, http::ResponseWriter& w) {
  // Anything but "json", a missing format included, gives CSV.
  ExportFormat format = r.query("format") == "json" ? ExportFormat::Json : ExportFormat::Csv;
  std::string sql = r.query("sql");
  if (auto ok = Console::checkExportText(sql); !ok) {
    response::Error(w, 400, ok.error().message(), ok.error().code());
    return;
  }
  auto db = consoleTarget(r, *dbManager_);
  if (!db) {
    response::Error(w, 404, "数据库 " + r.param("dbID") + " 未找到或未打开", "DB_NOT_FOUND");
    return;
  }
  // Bound to the request: no time limit, ends when the client goes away.
  CancelScope scope(nullptr, std::nullopt, r.clientGoneProbe);
  DownloadStream out(w);
  // Kinds without a status of their own are answered 400 here, not 500.
  if (auto done = console_->exportQuery(*db, sql, format, scope, out); !done) {
    if (done.error().is(ErrorKind::Busy)) w.header().set("Retry-After", kRetryAfterSeconds);
    response::Error(w, statusFor(done.error().kind(), 400), done.error().message(), done.error().code());
    return;
  }
  // The statement is given back already; the rest goes at the client's speed.
  out.finish();
}

void ExportHandler::Dump(http::Request& r, http::ResponseWriter& w) {
  auto db = consoleTarget(r, *dbManager_);
  if (!db) {
    response::Error(w, 404, "数据库 " + r.param("dbID") + " 未找到或未打开", "DB_NOT_FOUND");
    return;
  }
  // An empty table list asks for the whole database.
  DumpRequest request{tableList(r.query("tables")), scriptName(db->path)};
  CancelScope scope(nullptr, std::nullopt, r.clientGoneProbe);
  DownloadStream out(w);
  if (auto done = dumpDatabase(*db->db, request, scope, out); !done) {
    if (done.error().is(ErrorKind::NotFound)) {
      response::Error(w, 404, done.error().message(), done.error().code());
      return;
    }
    answerFailure(w, done.error(), 500, "Failed to read the database", "QUERY_FAILED");
    return;
  }
  out.finish();
}

}  // namespace tessaly
