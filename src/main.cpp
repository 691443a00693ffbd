// The tessaly server: reads its configuration, wires the routes and serves.
#include <cstdlib>

#include "config/config.hpp"
#include "handler/routes.hpp"
#include "http/outbound.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "service/sqlite/process.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
  using namespace tessaly;
  Config config = Parse(argc, argv);
  http::initOutbound();  // before any thread starts
  sqlite::configureProcess();
  logf("Config: PORT=%s, OIDCClientID=%s, OIDCAuthURI=%s, OIDCRedirectURL=%s", config.PORT, config.OIDCClientID,
       config.OIDCAuthURI, config.OIDCRedirectURL);

  // The router lives for the whole process; the chain refers to it.
  static http::Router router;
  auto handler = RegisterRoutes(router, config, http::embeddedDist());
  if (!handler) {
    logLine(handler.error().message());
    return 1;
  }

  logf("Starting server on :%s", config.PORT);
  auto served = http::listenAndServe(config.PORT, std::move(*handler));
  logf("Server failed: %v", served.error());
  return 1;
}
