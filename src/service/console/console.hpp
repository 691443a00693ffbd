// The SQL console: runs a user's SQL text on an open database with a time
// limit, explains a statement, and streams a SELECT's rows as a CSV or JSON
// file. Every run goes to the user's query history.
//
// Each piece of user SQL runs on a leased connection whose values are capped
// (kCappedValueLength) and whose ATTACH / VACUUM INTO may name only files in
// the user's own folder (userFence). A run executes on a thread of its own,
// so an answer never waits past the time limit (console_run.hpp). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/console/console_run.hpp"
#include "service/console/query_book.hpp"
#include "service/console/query_plan.hpp"
#include "service/files/export_stream.hpp"
#include "service/files/file_manager.hpp"
#include "service/history/change_recorder.hpp"
#include "service/sqlite/database.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"

namespace tessaly {

// The database a console call works on, already checked to be the caller's.
struct ConsoleTarget {
  std::string dbID;
  std::string uid;
  std::string path;  // as the user named it, for the history
  std::shared_ptr<sqlite::Database> db;
  std::string userName;  // for the change history
};

struct ConsoleRequest {
  std::string sql;
  int64_t timeoutSeconds = 0;  // 0: the default; clamped to an hour
  bool confirm = false;        // a command that may change the file runs only when confirmed
};

enum class ExportFormat { Csv, Json, Sql };

// Streams `stmt`'s rows (`first` is its first step) to `out` as CSV, a JSON
// array of objects, or INSERT statements into `table`; the file is named
// after `table` ("export" when empty). A failure after the first bytes breaks
// the stream off.
void streamRows(ExportStream& out, sqlite::Statement& stmt, Result<bool> first, ExportFormat format,
                std::string_view table);

class Console {
 public:
  // A command that changes the file is recorded to `changes` (may be null).
  explicit Console(std::shared_ptr<FileManager> files, std::shared_ptr<QueryBook> book = nullptr,
                   std::shared_ptr<ChangeLog> changes = nullptr)
      : files_(std::move(files)), book_(std::move(book)), changes_(std::move(changes)) {}

  // Runs the text: a SELECT answers its rows, a command (once confirmed)
  // what it changed; the answer is the encoded JSON document with its
  // status. `clientGone` stops the run when the caller leaves.
  ConsoleAnswer run(const ConsoleTarget& target, const ConsoleRequest& request,
                    const std::function<bool()>& clientGone);
  // Interrupts every run on `dbID`; the number stopped.
  size_t cancel(const std::string& dbID) { return runs_.stopAll(dbID); }

  // The plan of one statement, compiled under EXPLAIN QUERY PLAN and never
  // run; the answer as for run().
  ConsoleAnswer plan(const ConsoleTarget& target, std::string_view sql);

  // Streams the rows of one SELECT to `out`, each row as it is read, with no
  // time limit (`scope` ends it). A failure before the first byte is
  // returned (InvalidInput "not a single SELECT" with code SELECT_ONLY, the
  // engine's error, Busy for a lock); after it, the stream is broken off.
  Status exportQuery(const ConsoleTarget& target, std::string_view sql, ExportFormat format, const CancelScope& scope,
                     ExportStream& out);
  // The text checks of exportQuery alone, for callers that answer them
  // before looking for the database: SQL_REQUIRED, SELECT_ONLY.
  static Status checkExportText(std::string_view sql);

 private:
  void remember(const ConsoleTarget& target, const std::string& sql, const ConsoleAnswer& answer);

  std::shared_ptr<FileManager> files_;
  std::shared_ptr<QueryBook> book_;
  std::shared_ptr<ChangeLog> changes_;
  ConsoleRuns runs_;
};

// One CSV field as text: quoted when it holds a comma, a quote, CR or LF,
// begins with white space, or is exactly "\.".
void appendCsvField(std::string& out, std::string_view field);
// A real in the shortest form that reads back: plain for decimal exponents
// -4..5, else 1e+06 style.
void appendCsvReal(std::string& out, double value);

}  // namespace tessaly
