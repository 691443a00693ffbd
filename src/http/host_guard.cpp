/*
 * While sign-in is off, compares the name in each request's Host header with loopback names and a
 * configured list, and answers 403 when neither matches. The list is parsed once, when the handler
 * is built, but the switch is consulted on each request. List entries and Host values go through
 * the same normalisation, so they can be compared as plain strings.
 */
#include "http/host_guard.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "http/json_response.hpp"
#include "http/request.hpp"
#include "platform/switches.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tessaly::http {
namespace {

// The host part of a Host header: "[::1]:3001" → "::1", "Example:80" → "example".
std::string hostName(std::string_view host) {
  host = trimSpace(host);
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    // A bracket that is never closed gives an empty name, which hostAllowed refuses.
    return close == std::string_view::npos ? "" : asciiLower(host.substr(1, close - 1));
  }
  size_t colon = host.rfind(':');
  // The last colon is taken as the start of a port, so an IPv6 address must be in brackets, in the
  // configured list too.
  if (colon != std::string_view::npos) host = host.substr(0, colon);
  while (host.ends_with('.')) host.remove_suffix(1);  // "localhost." is the same name
  return asciiLower(host);
}

bool loopback(const std::string& name) {
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::vector<std::string> splitHosts(const std::string& list) {
  std::vector<std::string> hosts;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string name = hostName(std::string_view(list).substr(start, comma - start));
    // Blank entries are dropped, so "App:80,,b" gives "app" and "b", and an empty setting gives no
    // hosts.
    if (!name.empty()) hosts.push_back(std::move(name));
    start = comma + 1;
  }
  return hosts;
}

}  // namespace

bool hostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
  std::string name = hostName(host);
  if (name.empty()) return false;
  return loopback(name) || std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

Handler HostGuard(Handler next, const std::string& allowedHosts) {
  return [next = std::move(next), allowed = splitHosts(allowedHosts)](Request& request, ResponseWriter& writer) {
    if (switchOn(Switch::AuthDisabled) && request.path != "/health" &&
        !hostAllowed(request.headers.get("Host"), allowed)) {
      logf("Refused request for host %s: sign-in is off, so only loopback names and ALLOWED_HOSTS are served",
           std::string(request.headers.get("Host")).substr(0, 255));
      response::Error(writer, 403, "Host not allowed while sign-in is off", "HOST_NOT_ALLOWED");
      return;
    }
    next(request, writer);
  };
}

}  // namespace tessaly::http
