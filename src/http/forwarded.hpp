// What a reverse proxy in front of this server says about the original
// request. Only worth believing when the proxy is trusted
// (TRUST_PROXY_HEADERS): any client can send these headers.
#pragma once

#include "http/request.hpp"

namespace tessaly::http {

// The scheme the nearest proxy saw, in lower case: the first hop of
// X-Forwarded-Proto, else the proto of the first element of Forwarded
// (RFC 7239); "" when neither says.
std::string forwardedProto(const Request& request);

}  // namespace tessaly::http
