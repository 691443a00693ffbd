// GET ".../export": the result of one SELECT streamed as a CSV or JSON file,
// each row written as it is read, so memory does not grow with the result.
#pragma once

#include <memory>

#include "handler/opened_databases.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "service/database_manager.hpp"
#include "service/file_manager.hpp"

namespace tessaly {

class ExportHandler {
 public:
  ExportHandler(std::shared_ptr<DatabaseManager> dbManager, std::shared_ptr<OpenedDatabases> opened,
                std::shared_ptr<FileManager> fileManager)
      : dbManager_(std::move(dbManager)), opened_(std::move(opened)), fileManager_(std::move(fileManager)) {}

  void Export(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<DatabaseManager> dbManager_;
  std::shared_ptr<OpenedDatabases> opened_;
  std::shared_ptr<FileManager> fileManager_;
};

// One CSV field as text: quoted when it holds a comma, a quote, CR or LF,
// begins with white space, or is exactly "\.".
void appendCsvField(std::string& out, std::string_view field);
// A real in the shortest form that reads back: plain for decimal exponents
// -4..5, else 1e+06 style.
void appendCsvReal(std::string& out, double value);

}  // namespace tessaly
