// The SQL console: POST ".../query" runs SQL text with a time limit (commands
// only once confirmed), POST ".../query/cancel" interrupts the statements
// running on a database; every run goes to the user's query history.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "handler/console_run.hpp"
#include "handler/opened_databases.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "service/database_manager.hpp"
#include "service/file_manager.hpp"
#include "service/query_book.hpp"

namespace tessaly {

class QueryHandler {
 public:
  QueryHandler(std::shared_ptr<DatabaseManager> dbManager, std::shared_ptr<OpenedDatabases> opened,
               std::shared_ptr<FileManager> fileManager, std::shared_ptr<QueryBook> book = nullptr)
      : dbManager_(std::move(dbManager)),
        opened_(std::move(opened)),
        fileManager_(std::move(fileManager)),
        book_(std::move(book)) {}

  void Query(http::Request& r, http::ResponseWriter& w);
  void Cancel(http::Request& r, http::ResponseWriter& w);
  // POST ".../query/plan": the engine's plan for one statement, which is
  // compiled under EXPLAIN QUERY PLAN and never run.
  void Plan(http::Request& r, http::ResponseWriter& w);

  // The console's error answer: {"error": message, "code": code}.
  static void answerError(http::ResponseWriter& w, int status, const std::string& message, const char* code);

 private:
  // The open database {dbID} of the caller; otherwise answers 404
  // DB_NOT_FOUND and returns null.
  DatabaseManager::Handle ownedDatabase(http::Request& r, http::ResponseWriter& w, std::optional<OpenedDB>& owned);

  void remember(const std::string& uid, const std::string& path, const std::string& sql, const ConsoleAnswer& answer);

  std::shared_ptr<DatabaseManager> dbManager_;
  std::shared_ptr<OpenedDatabases> opened_;
  std::shared_ptr<FileManager> fileManager_;
  std::shared_ptr<QueryBook> book_;
  ConsoleRuns runs_;
};

}  // namespace tessaly
