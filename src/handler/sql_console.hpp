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

#include "service/file_manager.hpp"
#include "service/sqlite/connection.hpp"
#include "service/sqlite/interrupter.hpp"
#include "util/cancel.hpp"

namespace tessaly {

// The text, upper-cased, begins with "SELECT" (no word boundary needed).
bool isSelectText(std::string_view trimmed);
// Anything but white space follows the first ";" (quotes and comments are not understood).
bool hasMoreAfterFirstSemicolon(std::string_view text);

// While alive, statements on `conn` may name files (ATTACH, VACUUM INTO) only
// inside `userID`'s own folder as the file manager's path rules decide; any
// other file name, or one computed at run time, fails as "not authorized".
class FileFence {
 public:
  FileFence(sqlite::Connection& conn, const FileManager& files, std::string userID);
  ~FileFence();
  FileFence(const FileFence&) = delete;
  FileFence& operator=(const FileFence&) = delete;

  // Whether a file name given to ATTACH / VACUUM INTO may be opened.
  bool allows(const char* fileName) const;

 private:
  sqlite::Connection& conn_;
  const FileManager& files_;
  std::string userID_;
};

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
