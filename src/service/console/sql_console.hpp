// What the SQL console and the export share: the classification of SQL text,
// the file-name fence around user SQL, and the watchdog that interrupts a
// statement when its time is up, it is cancelled, or its client goes away.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "service/files/file_manager.hpp"
#include "service/sqlite/connection.hpp"
#include "service/sqlite/file_fence.hpp"
#include "service/sqlite/interrupter.hpp"
#include "util/cancel.hpp"

namespace tessaly {

// The text, upper-cased, begins with "SELECT" (no word boundary needed).
bool isSelectText(std::string_view trimmed);
// The text is one PRAGMA integrity_check or quick_check (with an optional
// schema and argument): it changes nothing, and its rows are the report the
// user asked for, so the console runs it as a query.
bool isFileCheckText(std::string_view trimmed);
// Anything but white space follows the first ";" (quotes and comments are not understood).
bool hasMoreAfterFirstSemicolon(std::string_view text);

// How the engine reads a console text, compiled on `conn`. A query is one
// statement that only reads and answers rows (a SELECT, WITH … SELECT,
// EXPLAIN, a reading PRAGMA, comments around it); a query followed by more
// statements is Several (refused); anything else that compiles is a command,
// run only once confirmed; a text of nothing but comments is Empty. A first
// statement that does not compile fails with the engine's error.
enum class ConsoleText { Query, Several, Command, Empty };
[[nodiscard]] Result<ConsoleText> classifyConsoleText(sqlite::Connection& conn, std::string_view sql);

// The fence for statements that `userID` writes: ATTACH and VACUUM INTO may
// name files only inside their own folder, as the file manager's path rules
// decide (see sqlite::FileFence).
sqlite::FileFence userFence(sqlite::Connection& conn, const FileManager& files, const std::string& userID);

// Interrupts a lease's statements once `scope` is done (deadline passed,
// cancelled, client gone). Checks every few milliseconds on its own thread,
// so even a single long step is stopped.
class Watchdog {
 public:
  Watchdog(const CancelScope& scope, std::shared_ptr<sqlite::Interrupter> interrupter);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace tessaly
