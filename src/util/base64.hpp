// Base64 (RFC 4648): the URL-safe alphabet of section 5 for tokens, the
// standard one for HTTP Basic credentials.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tessaly {

// `padded` false: no "=" may appear; true: the length must be a multiple of
// four with "=" padding. Fails with "illegal base64 data at input byte N".
Result<std::string> decodeBase64Url(std::string_view text, bool padded);

// URL-safe alphabet without padding, as PKCE and JWTs use it.
std::string encodeBase64Url(std::string_view bytes);
// Standard alphabet with padding.
std::string encodeBase64(std::string_view bytes);

}  // namespace tessaly
