// The switches read at every request rather than once at start, all in one
// place: each is on exactly when its environment variable is "true".
//
//   AUTH_DISABLED          every caller is the fixed test identity
//   TRUST_GATEWAY_HEADERS  the caller is whom a trusted gateway's headers name
//   TRUST_PROXY_HEADERS    the public scheme is what a trusted proxy forwards
#pragma once

namespace tessaly {

enum class Switch { AuthDisabled, TrustGatewayHeaders, TrustProxyHeaders };

bool switchOn(Switch which);

}  // namespace tessaly
