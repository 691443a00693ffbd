/*
 * Every answer here ends in the overload that takes encoded text, which sets the header before the
 * status goes out and then hands over the body.
 */
#include "http/json_response.hpp"

#include "http/error_codes.hpp"
#include "util/log.hpp"

namespace tessaly::response {

void JSON(http::ResponseWriter& w, int status, const BodyFn& body) {
  std::string out;
  json::JsonWriter json(out);
  // The document is built in full before anything is sent, so an exception from the callback
  // leaves the answer unstarted.
  body(json);
  JSON(w, status, std::move(out));
}

void JSON(http::ResponseWriter& w, int status, std::string&& encoded) {
  encoded += '\n';
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.writeOwned(std::move(encoded));
}

void Error(http::ResponseWriter& w, int status, std::string_view message, std::string_view code) {
  if (code.empty()) code = http::errorCodeForStatus(status);
  JSON(w, status,
       [&](json::JsonWriter& j) { j.beginObject().key("error").string(message).key("code").string(code).endObject(); });
}

void InternalError(http::ResponseWriter& w, const tessaly::Error& error) {
  // The detail goes only to the log; the client gets a fixed message.
  logf("Internal error: %v", error);
  Error(w, 500, "Internal Server Error", "INTERNAL");
}

}  // namespace tessaly::response
