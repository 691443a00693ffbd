/*
 * Each request is sorted by its decoded path, and only a guarded path goes on to the origin test.
 * That test goes by Sec-Fetch-Site when the header is present; otherwise it compares Origin with
 * an origin rebuilt from Host and this server's scheme. Both sides pass through one normaliser, so
 * letter case and a default port cannot make equal origins differ. A refusal ends the chain before
 * the next handler runs.
 */
#include "http/cross_site.hpp"

#include "http/forwarded.hpp"
#include "http/json_response.hpp"
#include "http/request.hpp"
#include "platform/switches.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessaly::http {
namespace {

bool guarded(const Request& request) {
  // Judged as the router will see it: "/%61pi/..." is "/api/...".
  std::string path = decodePathSegment(request.path);
  return path.starts_with("/api/") || path == "/auth/me" || path == "/auth/logout";
}

// "scheme://host[:port]" in lower case with the scheme's default port left
// out, as browsers write an Origin.
std::string canonicalOrigin(std::string_view scheme, std::string_view host) {
  std::string lowerScheme = asciiLower(scheme);
  std::string lowerHost = asciiLower(host);
  std::string_view defaultPort = lowerScheme == "http" ? ":80" : lowerScheme == "https" ? ":443" : "";
  std::string_view bare = lowerHost;
  if (!defaultPort.empty() && bare.ends_with(defaultPort)) bare.remove_suffix(defaultPort.size());
  return lowerScheme + "://" + std::string(bare);
}

std::string ownScheme(const Request& request, const std::string& publicScheme) {
  if (!publicScheme.empty()) return publicScheme;
  if (switchOn(Switch::TrustProxyHeaders)) {
    // Any other forwarded value, an empty one included, falls through to "http".
    if (std::string proto = forwardedProto(request); proto == "http" || proto == "https") return proto;
  }
  return "http";
}

}  // namespace

bool crossSite(const Request& request, const std::string& publicScheme) {
  if (request.headers.has("Sec-Fetch-Site")) {
    std::string site = asciiLower(request.headers.get("Sec-Fetch-Site"));
    // Origin is not consulted once this header exists, and an empty or unknown value counts as
    // foreign.
    return site != "same-origin" && site != "none";
  }
  if (!request.headers.has("Origin")) return false;
  std::string_view origin = request.headers.get("Origin");
  std::string_view host = request.headers.get("Host");
  // "null" (a sandboxed frame, a file) is never this server.
  if (host.empty() || origin == "null") return true;
  std::string_view scheme = origin.substr(0, origin.find("://"));
  // Without "://" the find gives npos and the scheme is the whole text, so there is no host to
  // compare and the request counts as foreign.
  if (scheme.size() == origin.size()) return true;
  std::string_view originHost = origin.substr(scheme.size() + 3);
  return canonicalOrigin(scheme, originHost) != canonicalOrigin(ownScheme(request, publicScheme), host);
}

Handler CrossSiteGuard(Handler next, const std::string& publicScheme) {
  return [next = std::move(next), publicScheme = asciiLower(publicScheme)](Request& request, ResponseWriter& writer) {
    if (guarded(request) && crossSite(request, publicScheme)) {
      logf("Refused cross-site request: %s %s (Sec-Fetch-Site: %s, Origin: %s)", request.method, request.path,
           request.headers.has("Sec-Fetch-Site") ? std::string(request.headers.get("Sec-Fetch-Site")) : "-",
           request.headers.has("Origin") ? std::string(request.headers.get("Origin")) : "-");
      response::Error(writer, 403, "Cross-site request refused", "CROSS_SITE");
      return;
    }
    next(request, writer);
  };
}

}  // namespace tessaly::http
