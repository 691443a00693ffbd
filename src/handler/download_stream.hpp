// A streamed download (an export, a dump) as the body of an answer: its
// headers go out with the first bytes. The bytes pass through a spool on
// disk (service/files/export_spool.hpp), so the service's statement ends at
// the engine's speed, not the client's; finish(), once the service has
// returned, sends the rest at the client's speed.
#pragma once

#include <string>
#include <string_view>

#include "http/response_writer.hpp"
#include "service/files/export_spool.hpp"
#include "service/files/export_stream.hpp"

namespace tessaly {

class DownloadStream : public ExportStream {
 public:
  explicit DownloadStream(http::ResponseWriter& w) : body_(w), spool_(body_) {}
  void start(std::string_view contentType, std::string_view fileName) override { spool_.start(contentType, fileName); }
  bool write(std::string_view bytes) override { return spool_.write(bytes); }
  bool flush() override { return spool_.flush(); }
  void abort() override { spool_.abort(); }
  // Waits until the client has the whole download (or has gone).
  void finish() { spool_.finish(); }

 private:
  // The answer's body itself.
  class Body : public ExportStream {
   public:
    explicit Body(http::ResponseWriter& w) : w_(w) {}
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

  Body body_;
  ExportSpool spool_;
};

}  // namespace tessaly
