/*
 * Sorts console text by compiling it on the connection or by matching its wording, ties user SQL
 * to the file manager's path rules, and interrupts statements whose scope is done. Classification
 * prepares statements but steps none. The watchdog works from construction to destruction, so its
 * lifetime should span the statements it guards.
 */
#include "service/console/sql_console.hpp"

#include <regex>

#include "util/text.hpp"

namespace tessaly {

// The checks copy `userID` but refer to `files`, which must outlive the fence.
sqlite::FileFence userFence(sqlite::Connection& conn, const FileManager& files, const std::string& userID) {
  return sqlite::FileFence(
      conn, [&files, userID](const std::string& path) { return files.ValidatePath(path, userID).has_value(); },
      [&files, userID](const std::string& real) { return files.ContainsRealPath(real, userID); });
}

bool isSelectText(std::string_view trimmed) { return asciiUpper(trimmed.substr(0, 6)) == "SELECT"; }

bool isFileCheckText(std::string_view trimmed) {
  // Long enough for any schema name a user types; a longer text is something else.
  if (trimmed.size() > 256) return false;
  static const std::regex kCheck(
      R"(^PRAGMA\s+([A-Za-z_][A-Za-z0-9_]*\s*\.\s*)?(INTEGRITY_CHECK|QUICK_CHECK)\s*(\(\s*[A-Za-z0-9_]*\s*\))?\s*;?$)",
      std::regex::icase);
  return std::regex_match(trimmed.begin(), trimmed.end(), kCheck);
}

bool hasMoreAfterFirstSemicolon(std::string_view text) {
  size_t semi = text.find(';');
  return semi != std::string_view::npos && !trimSpace(text.substr(semi + 1)).empty();
}

Result<ConsoleText> classifyConsoleText(sqlite::Connection& conn, std::string_view sql) {
  size_t tail = 0;
  auto first = conn.prepare(sql, &tail);
  if (!first) return fail(first.error());
  if (first->empty()) return ConsoleText::Empty;
  // BEGIN, ATTACH and the setting PRAGMAs read nothing but answer no rows
  // either: they are commands.
  if (!first->explains() && (first->writes() || first->columnCount() == 0)) return ConsoleText::Command;
  std::string_view rest = sql.substr(tail);
  while (!rest.empty()) {
    size_t used = 0;
    auto next = conn.prepare(rest, &used);
    // "SELECT 1; -- done" stays a query; "SELECT 1; SELECT 2" is Several, and so is a rest that
    // does not compile.
    if (!next || !next->empty()) return ConsoleText::Several;
    if (used == 0) break;
    rest.remove_prefix(used);
  }
  return ConsoleText::Query;
}

Watchdog::Watchdog(const CancelScope& scope, std::shared_ptr<sqlite::Interrupter> interrupter) {
  // The thread keeps a reference to `scope`, which must outlive the watchdog.
  thread_ = std::thread([this, &scope, interrupter = std::move(interrupter)] {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return finished_; })) {
      if (scope.done()) {
        interrupter->interrupt();
        return;
      }
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  wake_.notify_all();
  // After the join this watchdog can send no interrupt, so it cannot hit a later statement on the
  // connection.
  thread_.join();
}

}  // namespace tessaly
