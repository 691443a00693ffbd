// A streamed download (an export, a dump) as the body of an answer: its
// headers go out with the first bytes.
#pragma once

#include <string>
#include <string_view>

#include "http/response_writer.hpp"
#include "service/files/export_stream.hpp"

namespace tessaly {

class DownloadStream : public ExportStream {
 public:
  explicit DownloadStream(http::ResponseWriter& w) : w_(w) {}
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

}  // namespace tessaly
