#include "handler/sql_console.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

#include "util/text.hpp"

namespace tessaly {
namespace {

int authorize(void* self, int action, const char* arg1, const char*, const char*, const char*) {
  const auto* fence = static_cast<const FileFence*>(self);
  switch (action) {
    case SQLITE_ATTACH:
      return fence->allows(arg1) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_PRAGMA:
      // Deprecated pragmas that point the engine at directories of our choosing.
      if (arg1 && (sqlite3_stricmp(arg1, "temp_store_directory") == 0 || sqlite3_stricmp(arg1, "data_store_directory") == 0)) {
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

std::string currentDirectory() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

}  // namespace

bool isSelectText(std::string_view trimmed) { return asciiUpper(trimmed.substr(0, 6)) == "SELECT"; }

bool hasMoreAfterFirstSemicolon(std::string_view text) {
  size_t semi = text.find(';');
  return semi != std::string_view::npos && !trimSpace(text.substr(semi + 1)).empty();
}

FileFence::FileFence(sqlite::Connection& conn, const FileManager& files, std::string userID)
    : conn_(conn), files_(files), userID_(std::move(userID)) {
  sqlite3_set_authorizer(conn_.raw(), authorize, this);
}

FileFence::~FileFence() { sqlite3_set_authorizer(conn_.raw(), nullptr, nullptr); }

bool FileFence::allows(const char* fileName) const {
  if (!fileName) return false;  // a name computed or bound at run time cannot be judged beforehand
  std::string_view name(fileName);
  if (name.empty() || name == ":memory:") return true;  // the database itself (plain VACUUM) or a private temporary one
  // The engine opens a relative name relative to the working directory, and
  // reads no URI: judge the path it would actually open.
  std::string path = name.front() == '/' ? std::string(name) : currentDirectory() + "/" + std::string(name);
  return files_.ValidatePath(path, userID_).has_value();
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
