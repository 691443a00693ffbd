// Reading JSON request bodies: only the first JSON value counts, anything
// after it is ignored; member names match record keys regardless of letter
// case (the last matching member wins).
#pragma once

#include <boost/json/value.hpp>

#include <string_view>

#include "util/error.hpp"

namespace tessaly::json {

Result<boost::json::value> parseFirstJsonValue(std::string_view body);

// The member whose name equals `name` ignoring ASCII letter case, or null.
const boost::json::value* findMember(const boost::json::object& object, std::string_view name);

// Reads a text member into `out`: absent or null leaves `out` unchanged,
// any other kind than a string is an error.
Status readStringMember(const boost::json::object& object, std::string_view name, std::string& out);

// Decodes `data` as a JSON object; null counts as an empty object, anything else fails.
// Used for bodies whose whole shape is one record.
Result<boost::json::object> parseObjectBody(std::string_view body);

}  // namespace tessaly::json
