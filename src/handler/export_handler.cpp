#include "handler/export_handler.hpp"

#include "handler/failure.hpp"
#include "handler/query_handler.hpp"
#include "http/json_response.hpp"

namespace tessaly {
namespace {

// The export's bytes as the body of the answer: its headers go out with the first bytes.
class ResponseStream : public ExportStream {
 public:
  explicit ResponseStream(http::ResponseWriter& w) : w_(w) {}
  void start(std::string_view contentType, std::string_view fileName) override {
    w_.header().set("Content-Type", contentType);
    w_.header().set("Content-Disposition", "attachment; filename=\"" + std::string(fileName) + "\"");
    w_.writeHeader(200);
  }
  bool write(std::string_view bytes) override { return w_.write(bytes); }
  bool flush() override { return w_.flush(); }
  void abort() override { w_.abort(); }

 private:
  http::ResponseWriter& w_;
};

}  // namespace

void ExportHandler::Export(http::Request& r, http::ResponseWriter& w) {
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
  ResponseStream out(w);
  if (auto done = console_->exportQuery(*db, sql, format, scope, out); !done) {
    if (done.error().is(ErrorKind::Busy)) w.header().set("Retry-After", kRetryAfterSeconds);
    response::Error(w, statusFor(done.error().kind(), 400), done.error().message(), done.error().code());
  }
}

}  // namespace tessaly
