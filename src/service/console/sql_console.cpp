#include "service/console/sql_console.hpp"

#include "util/text.hpp"

namespace tessaly {

sqlite::FileFence userFence(sqlite::Connection& conn, const FileManager& files, std::string userID) {
  return sqlite::FileFence(conn, [&files, userID = std::move(userID)](const std::string& path) {
    return files.ValidatePath(path, userID).has_value();
  });
}

bool isSelectText(std::string_view trimmed) { return asciiUpper(trimmed.substr(0, 6)) == "SELECT"; }

bool hasMoreAfterFirstSemicolon(std::string_view text) {
  size_t semi = text.find(';');
  return semi != std::string_view::npos && !trimSpace(text.substr(semi + 1)).empty();
}

Watchdog::Watchdog(const CancelScope& scope, std::shared_ptr<sqlite::Interrupter> interrupter) {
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
  thread_.join();
}

}  // namespace tessaly
