// With sign-in off, the network position is the only credential: any page a
// browser on this machine loads could reach the server under a name of its
// own that resolves here (DNS rebinding), and its requests would then count
// as same-origin. So while sign-in is off, only requests addressed to a
// loopback name or address (localhost, *.localhost, 127.0.0.0/8, [::1]) or
// to a host listed in the allowed-hosts setting are served; the rest get
// 403 {"error":"Host not allowed while sign-in is off","code":"HOST_NOT_ALLOWED"}.
// /health is always served. With sign-in on, nothing changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/response_writer.hpp"

namespace tessaly::http {

Handler HostGuard(Handler next, const std::string& allowedHosts);

// Whether a Host header value names this machine's loopback or one of
// `allowed` (lower-case names without ports).
bool hostAllowed(std::string_view host, const std::vector<std::string>& allowed);

}  // namespace tessaly::http
