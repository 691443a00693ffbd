/*
 * Parses JSON text with Boost.JSON and reports syntax errors and wrong types as InvalidInput.
 * parseObjectBody adds a shape check to parseFirstJsonValue, and readStringMember adds a type
 * check to findMember.
 */
#include "json/reader.hpp"

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>

#include "util/text.hpp"

namespace tessaly::json {

Result<boost::json::value> parseFirstJsonValue(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  // write_some stops at the end of the first value, where write would reject the text that follows
  // it.
  parser.write_some(body.data(), body.size(), ec);
  // A bare number such as 12 is complete only once the input is known to end; for cut-off text
  // finish sets the error.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail(ErrorKind::InvalidInput, "EOF");
    return fail(ErrorKind::InvalidInput, ec.message());
  }
  return parser.release();
}

// The pointer refers into the object, so it is valid only while the object lives and is not
// changed.
const boost::json::value* findMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* found = nullptr;
  for (const auto& member : object) {
    if (equalsIgnoreCase(member.key(), name)) found = &member.value();
  }
  return found;
}

Status readStringMember(const boost::json::object& object, std::string_view name, std::string& out) {
  const auto* v = findMember(object, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    return fail(ErrorKind::InvalidInput, "json: cannot unmarshal into field " + std::string(name) + " of type string");
  }
  out = std::string(v->get_string());
  return {};
}

Result<boost::json::object> parseObjectBody(std::string_view body) {
  auto value = parseFirstJsonValue(body);
  if (!value) return fail(value.error());
  if (value->is_null()) return boost::json::object{};
  if (!value->is_object()) return fail(ErrorKind::InvalidInput, "json: cannot unmarshal into a record");
  return std::move(value->get_object());
}

}  // namespace tessaly::json
