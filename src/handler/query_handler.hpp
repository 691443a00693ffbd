// The SQL console: POST ".../query" runs SQL text with a time limit (commands
// only once confirmed), POST ".../query/cancel" interrupts the statements
// running on a database.
#pragma once

#include <memory>
#include <string>

#include "handler/console_run.hpp"
#include "handler/opened_databases.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "service/database_manager.hpp"
#include "service/file_manager.hpp"

namespace tessaly {

class QueryHandler {
 public:
  QueryHandler(std::shared_ptr<DatabaseManager> dbManager, std::shared_ptr<OpenedDatabases> opened,
               std::shared_ptr<FileManager> fileManager)
      : dbManager_(std::move(dbManager)), opened_(std::move(opened)), fileManager_(std::move(fileManager)) {}

  void Query(http::Request& r, http::ResponseWriter& w);
  void Cancel(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<DatabaseManager> dbManager_;
  std::shared_ptr<OpenedDatabases> opened_;
  std::shared_ptr<FileManager> fileManager_;
  ConsoleRuns runs_;
};

}  // namespace tessaly
