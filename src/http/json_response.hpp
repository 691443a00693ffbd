// The three ways every JSON answer of the API is written.
#pragma once

#include <functional>
#include <string_view>

#include "http/response_writer.hpp"
#include "json/writer.hpp"
#include "util/error.hpp"

namespace tessaly::response {

using BodyFn = std::function<void(json::JsonWriter&)>;

// Writes the document produced by `body` with `status`, "Content-Type:
// application/json" and one line feed after the document.
void JSON(http::ResponseWriter& w, int status, const BodyFn& body);
// The same for a document that is already encoded (moved into the answer).
void JSON(http::ResponseWriter& w, int status, std::string&& encoded);
// {"error": message, "code": code}; an empty code is the status's own
// (BAD_REQUEST, NOT_FOUND, ...: errorCodeForStatus).
void Error(http::ResponseWriter& w, int status, std::string_view message, std::string_view code);
// Logs "Internal error: %v" and answers 500 {"error":"Internal Server Error"}.
void InternalError(http::ResponseWriter& w, const tessaly::Error& error);

}  // namespace tessaly::response
