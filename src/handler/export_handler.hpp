// GET ".../export": the result of one SELECT streamed as a CSV or JSON file,
// each row written as it is read, so memory does not grow with the result
// (the console service's exportQuery); GET ".../dump": the database as SQL.
#pragma once

#include <memory>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "service/console/console.hpp"
#include "service/files/database_manager.hpp"

namespace tessaly {

class ExportHandler {
 public:
  ExportHandler(std::shared_ptr<DatabaseManager> dbManager, std::shared_ptr<Console> console)
      : dbManager_(std::move(dbManager)), console_(std::move(console)) {}

  void Export(http::Request& r, http::ResponseWriter& w);
  // GET ".../dump?tables=a,b": the database (or the named tables and views)
  // as an SQL script that rebuilds it, streamed (service/script/sql_dump).
  void Dump(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<DatabaseManager> dbManager_;
  std::shared_ptr<Console> console_;
};

}  // namespace tessaly
