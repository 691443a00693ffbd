// Wiring: builds every long-lived service and handler once, binds the API
// routes, and wraps the router in the middleware chain.
#pragma once

#include <memory>
#include <vector>

#include "config/config.hpp"
#include "http/embedded_files.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"
#include "service/files/database_manager.hpp"
#include "util/error.hpp"

namespace tessaly {

// Returns the complete handler chain, or the error that prevents serving
// (the embedded client files missing). `databases`, when given, receives
// the registry of open databases (closed at a clean stop).
Result<http::Handler> RegisterRoutes(http::Router& router, const Config& config,
                                     const std::vector<http::EmbeddedFile>& dist,
                                     std::shared_ptr<DatabaseManager>* databases = nullptr);

}  // namespace tessaly
