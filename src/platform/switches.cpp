/*
 * Maps a switch to its environment variable and compares the value exactly, so "TRUE" or "1"
 * leaves it off.
 */
#include "platform/switches.hpp"

#include <cstdlib>
#include <cstring>

namespace tessaly {

bool switchOn(Switch which) {
  const char* name = "AUTH_DISABLED";
  if (which == Switch::TrustGatewayHeaders) name = "TRUST_GATEWAY_HEADERS";
  if (which == Switch::TrustProxyHeaders) name = "TRUST_PROXY_HEADERS";
  const char* value = std::getenv(name);
  return value && std::strcmp(value, "true") == 0;
}

}  // namespace tessaly
