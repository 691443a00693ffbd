#include "handler/routes.hpp"

#include <memory>

#include "http/build_info.hpp"
#include "http/json_response.hpp"
#include "http/middleware.hpp"
#include "http/static_client.hpp"

namespace tessaly {

Result<http::Handler> RegisterRoutes(http::Router& router, const Config& config,
                                     const std::vector<http::EmbeddedFile>& dist) {
  (void)config;
  auto staticClient = http::StaticClient::create(dist);
  if (!staticClient) return fail(staticClient.error().wrap("failed to create sub-filesystem from embedded dist"));
  auto client = std::make_shared<http::StaticClient>(std::move(*staticClient));

  router.handle("GET", "/health", [](http::Request&, http::ResponseWriter& w) {
    response::JSON(w, 200, [](http::JsonWriter& j) { j.beginObject().key("status").string("ok").endObject(); });
  });
  router.handle("GET", "/api/version", [](http::Request&, http::ResponseWriter& w) {
    response::JSON(w, 200, [](http::JsonWriter& j) { j.beginObject().key("buildHash").string(BuildHash).endObject(); });
  });
  router.fallback([client](http::Request& r, http::ResponseWriter& w) { client->serve(r, w); });

  http::Handler chain = [&router](http::Request& r, http::ResponseWriter& w) { router.serve(r, w); };
  chain = http::CORS(std::move(chain));
  chain = http::Recoverer(std::move(chain));
  chain = http::Logger(std::move(chain));
  return chain;
}

}  // namespace tessaly
