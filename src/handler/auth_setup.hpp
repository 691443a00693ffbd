// Start-up of sign-in: the OIDC client from the configuration, with the
// provider's discovery document read when an issuer is set, and a warning
// when sessions will travel over plain http.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "service/auth/auth_service.hpp"

namespace tessaly {

// Never fails: a provider that cannot be reached at start is asked again at
// the next sign-in.
std::shared_ptr<AuthService> NewAuthService(const Config& config);

}  // namespace tessaly
