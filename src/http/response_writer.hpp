// How handlers answer: headers first, then the status, then body bytes.
//
// An answer whose handler never flushes goes out in one piece with a
// Content-Length. flush() sends what was written so far at once (chunked
// transfer), which is how streamed answers reach the client piece by piece.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace tessaly::http {

class Request;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& header() = 0;
  // Fixes the status and the headers; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes, fixing status 200 first when none was set.
  // Returns false once the client can no longer be reached.
  virtual bool write(std::string_view data) = 0;
  // write() for a body the caller no longer needs: spares a copy of large answers.
  virtual bool writeOwned(std::string&& data) { return write(std::string_view(data)); }
  // Sends everything written so far without waiting for the handler to end.
  virtual bool flush() = 0;
  virtual bool headerWritten() const = 0;
  // Ends the answer as failed, for a streamed body that cannot be completed:
  // the body stops without its proper end (no final chunk) and the
  // connection closes, so the client sees a broken transfer, never a
  // complete one. Nothing written afterwards is sent.
  virtual void abort() = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Keeps the whole answer in memory; used by tests and by wrappers.
class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override;
  bool write(std::string_view data) override;
  bool flush() override;
  bool headerWritten() const override { return status_ != 0; }
  void abort() override { aborted_ = true; }

  bool aborted() const { return aborted_; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  bool aborted_ = false;
};

}  // namespace tessaly::http
