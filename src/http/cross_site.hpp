// Refuses requests that another site's page makes the user's browser send.
//
// A browser attaches the user's identity (the session cookie, or simply the
// network position when a gateway vouches for the user or sign-in is off)
// to requests that any page may start: a form POST, an image, a fetch with
// a "simple" content type. Browsers mark where such a request came from, so
// the API refuses the ones marked as foreign before any work is done.
#pragma once

#include <string>

#include "http/response_writer.hpp"

namespace tessaly::http {

// The requests that carry the user's authority: everything under /api/,
// /auth/me and /auth/logout (a forced sign-out is a nuisance too).
// The page itself, its assets, /health and the sign-in flow (which the
// provider's redirect enters from another site) are never refused.
//
// Refused, with 403 {"error":"Cross-site request refused","code":"CROSS_SITE"}
// and a log line:
//   - Sec-Fetch-Site "cross-site" or "same-site" (a sibling subdomain is
//     another application, not this one);
//   - without Sec-Fetch-Site, an Origin other than this server's own:
//     the request's Host under the public scheme (`publicScheme`, from the
//     configured public address; when empty, a trusted proxy's forwarded
//     scheme, else "http").
// Requests with no browser marker at all (curl, scripts, health checks) and
// the app's own ("same-origin", "none") pass.
Handler CrossSiteGuard(Handler next, const std::string& publicScheme);

// True when the request comes from a foreign origin as described above.
bool crossSite(const Request& request, const std::string& publicScheme);

}  // namespace tessaly::http
