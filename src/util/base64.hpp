// Base64 with the URL-safe alphabet (RFC 4648, section 5).
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tessaly {

// `padded` false: no "=" may appear; true: the length must be a multiple of
// four with "=" padding. Fails with "illegal base64 data at input byte N".
Result<std::string> decodeBase64Url(std::string_view text, bool padded);

}  // namespace tessaly
