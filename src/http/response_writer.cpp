/*
 * Records an answer's status and body; write() and flush() fix status 200 only if none came first.
 */
#include "http/response_writer.hpp"

namespace tessaly::http {

void RecordingWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

bool RecordingWriter::write(std::string_view data) {
  writeHeader(200);
  body_ += data;
  return true;
}

bool RecordingWriter::flush() {
  writeHeader(200);
  return true;
}

}  // namespace tessaly::http
