/*
 * Turns service errors into HTTP answers, so that endpoints share one set of statuses and one body
 * shape. An error's kind picks the status, and the endpoint's fallback is used for kinds that have
 * none. Row edits go the same way unless the failure lists conflicts, in which case a 409 with
 * each column's values is written instead.
 */
#include "handler/failure.hpp"

#include "http/json_response.hpp"

namespace tessaly {

// The switch names the kinds without a default, so a compiler can warn when a new one is added;
// the last return covers a value outside the enum.
int statusFor(ErrorKind kind, int fallback) {
  switch (kind) {
    case ErrorKind::InvalidInput:
    case ErrorKind::PathTraversal:
    case ErrorKind::SaveUnsupported: return 400;
    case ErrorKind::ReadOnly: return 403;
    case ErrorKind::NotFound:
    case ErrorKind::FileNotFound:
    case ErrorKind::Closed: return 404;
    case ErrorKind::Constraint: return 409;
    case ErrorKind::TooBig: return 413;
    case ErrorKind::Busy: return 503;
    case ErrorKind::Internal:
    case ErrorKind::Interrupted:
    case ErrorKind::Corrupt: return fallback;
  }
  return fallback;
}

void answerFailure(http::ResponseWriter& w, const Error& error, int fallback, std::string_view message,
                   std::string_view code) {
  std::string text = std::string(message) + ": " + error.message();
  // The header has to be set before the response is written below.
  if (error.is(ErrorKind::Busy)) w.header().set("Retry-After", kRetryAfterSeconds);
  // The cause's own code is the more specific one (a lock, a refused value).
  response::Error(w, statusFor(error.kind(), fallback), text, error.code().empty() ? code : error.code());
}

namespace {

// A value as the user sent it, through our writer (which escapes what a
// page could misread).
void writeValue(json::JsonWriter& j, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: j.null(); return;
    case boost::json::kind::bool_: j.boolean(v.get_bool()); return;
    case boost::json::kind::int64: j.integer(v.get_int64()); return;
    // Holds numbers above the int64 range, such as 9223372036854775808, so the digits are written
    // directly instead of being cast to a signed integer.
    case boost::json::kind::uint64: j.raw(std::to_string(v.get_uint64())); return;
    case boost::json::kind::double_: j.real(v.get_double()); return;
    case boost::json::kind::string: j.string(v.get_string()); return;
    case boost::json::kind::array:
      j.beginArray();
      // Recurses once for each level of nesting in the value.
      for (const auto& item : v.get_array()) writeValue(j, item);
      j.endArray();
      return;
    case boost::json::kind::object:
      j.beginObject();
      for (const auto& member : v.get_object()) {
        j.key(member.key());
        writeValue(j, member.value());
      }
      j.endObject();
      return;
  }
}

}  // namespace

// c.now is inserted as it stands and so must already be valid JSON text, while saw and wanted are
// parsed values that writeValue encodes.
void writeConflicts(json::JsonWriter& j, const std::vector<EditConflict>& conflicts) {
  j.beginArray();
  for (const auto& c : conflicts) {
    j.beginObject().key("column").string(c.column);
    j.key("saw");
    writeValue(j, c.saw);
    j.key("now").raw(c.now).key("wanted");
    writeValue(j, c.wanted);
    j.endObject();
  }
  j.endArray();
}

void answerEditFailure(http::ResponseWriter& w, const EditFailure& failure, std::string_view message,
                       std::string_view code) {
  // With conflicts the status is 409 whatever the error's kind; without them the kind decides,
  // with 500 as the fallback.
  if (failure.conflicts.empty()) return answerFailure(w, failure.error, 500, message, code);
  response::JSON(w, 409, [&](json::JsonWriter& j) {
    j.beginObject().key("error").string(std::string(message) + ": " + failure.error.message());
    j.key("code").string(failure.error.code()).key("conflicts");
    writeConflicts(j, failure.conflicts);
    j.endObject();
  });
}

}  // namespace tessaly
