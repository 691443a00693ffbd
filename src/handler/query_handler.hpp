// The SQL console's endpoints: POST ".../query" runs SQL text with a time
// limit (commands only once confirmed), POST ".../query/cancel" interrupts
// the statements running on a database, POST ".../query/plan" explains one
// statement; the work is the console service's (service/console).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "service/console/console.hpp"
#include "service/files/database_manager.hpp"

namespace tessaly {

class QueryHandler {
 public:
  QueryHandler(std::shared_ptr<DatabaseManager> dbManager, std::shared_ptr<Console> console)
      : dbManager_(std::move(dbManager)), console_(std::move(console)) {}

  void Query(http::Request& r, http::ResponseWriter& w);
  void Cancel(http::Request& r, http::ResponseWriter& w);
  void Plan(http::Request& r, http::ResponseWriter& w);

 private:
  // The caller's open database {dbID}; otherwise answers 404 DB_NOT_FOUND.
  std::optional<ConsoleTarget> target(http::Request& r, http::ResponseWriter& w);

  std::shared_ptr<DatabaseManager> dbManager_;
  std::shared_ptr<Console> console_;
};

// The caller's open database {dbID} as the console sees it; nullopt when it
// is not open or belongs to someone else.
std::optional<ConsoleTarget> consoleTarget(const http::Request& r, DatabaseManager& databases);

}  // namespace tessaly
