#pragma once

#include <string_view>

namespace tessaly {

// Where a streamed download's bytes go (an export, a dump); the caller
// adapts its transport.
class ExportStream {
 public:
  virtual ~ExportStream() = default;
  // Once, before the first bytes: from here on a failure can only break the stream off.
  virtual void start(std::string_view contentType, std::string_view fileName) = 0;
  // False once the reader is gone.
  virtual bool write(std::string_view bytes) = 0;
  virtual bool flush() = 0;
  // The export failed after it started: the stream must end so it never looks complete.
  virtual void abort() = 0;
};

}  // namespace tessaly
