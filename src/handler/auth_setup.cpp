#include "handler/auth_setup.hpp"

#include "util/log.hpp"

namespace tessaly {

std::shared_ptr<AuthService> NewAuthService(const Config& config) {
  auto service = std::make_shared<AuthService>(AuthServiceOptions{
      .clientID = config.OIDCClientID,
      .clientSecret = config.OIDCClientSecret,
      .authURI = config.OIDCAuthURI,
      .tokenURI = config.OIDCTokenURI,
      .userinfoURI = config.OIDCUserinfoURI,
      .redirectURL = config.OIDCRedirectURL,
      .issuerURI = config.OIDCIssuerURI,
      .endSessionURI = config.OIDCEndSessionURI,
  });
  if (!config.OIDCIssuerURI.empty()) {
    CancelScope scope;
    if (auto found = service->Discover(scope); !found) {
      logf("OIDC discovery failed, will retry at the next sign-in: %v", found.error());
    }
  }
  if (config.OIDCRedirectURL.starts_with("http://")) {
    logf("Warning: OIDC_REDIRECT_URL is plain http: session cookies are sent without Secure and travel unencrypted");
  }
  return service;
}

}  // namespace tessaly
