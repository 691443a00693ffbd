/*
 * Builds the sign-in service from the configuration, tries discovery at once when an issuer is
 * set, and logs warnings about ID token keys and a plain http redirect; a failed discovery is only
 * logged, so the caller still gets the service.
 */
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
      .jwksURI = config.OIDCJwksURI,
  });
  if (!config.OIDCIssuerURI.empty()) {
    CancelScope scope;
    if (auto found = service->Discover(scope); !found) {
      logf("OIDC discovery failed, will retry at the next sign-in: %v", found.error());
    }
  }
  // An issuer alone is enough to keep this quiet, even when the discovery above has failed,
  // because the test looks at the settings and not at keys already read.
  if (!config.OIDCClientID.empty() && config.OIDCIssuerURI.empty() && config.OIDCJwksURI.empty()) {
    logf(
        "Warning: ID tokens are not verified: set OIDC_ISSUER_URI (discovery) or OIDC_JWKS_URI for the provider's keys");
  }
  if (config.OIDCRedirectURL.starts_with("http://")) {
    logf("Warning: OIDC_REDIRECT_URL is plain http: session cookies are sent without Secure and travel unencrypted");
  }
  return service;
}

}  // namespace tessaly
