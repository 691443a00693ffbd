// The SQL console: POST ".../query" runs SQL text with a time limit (commands
// only once confirmed), POST ".../query/cancel" interrupts the statement
// running on a database.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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
  // One slot per database ID: the cancel operation of the run started last.
  class CancelFuncs {
   public:
    void set(const std::string& id, std::function<void()> cancel);
    std::function<void()> take(const std::string& id);  // removes the entry
    void remove(const std::string& id);

   private:
    std::mutex mu_;
    std::unordered_map<std::string, std::function<void()>> funcs_;
  };

  std::shared_ptr<DatabaseManager> dbManager_;
  std::shared_ptr<OpenedDatabases> opened_;
  std::shared_ptr<FileManager> fileManager_;
  CancelFuncs cancelFuncs_;
};

}  // namespace tessaly
