#include "service/sqlite/open_check.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "util/log.hpp"

namespace tessaly::sqlite {
namespace {

sqlite3_vfs* gBase = nullptr;   // the system's file layer
sqlite3_vfs gChecked;           // the same, with a checking xOpen
bool gDescriptorKnown = false;  // descriptorOf() was seen to work at start

thread_local sqlite3* tCalling = nullptr;
thread_local std::string tRefusal;

std::mutex& judgesMutex() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<sqlite3*, OpenCheck::Judge>& judges() {
  static std::unordered_map<sqlite3*, OpenCheck::Judge> map;
  return map;
}

// The descriptor of a file opened by the system's file layer: its file
// object starts with the method table, the layer, the inode record and then
// the descriptor. That layout has not changed in many years, and
// installOpenCheck() verifies it on a real file before trusting it; should it
// ever change, every checked open is refused instead.
int descriptorOf(const sqlite3_file* file) {
  int fd = -1;
  std::memcpy(&fd, reinterpret_cast<const char*>(file) + 3 * sizeof(void*), sizeof fd);
  return fd;
}

// The kernel's path of an open descriptor; "" when it cannot say.
std::string openedPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return "";
  return std::string(buf, static_cast<size_t>(n));
}

int checkedOpen(sqlite3_vfs*, const char* zName, sqlite3_file* file, int flags, int* outFlags) {
  OpenCheck::Judge judge;
  if (zName && tCalling) {
    std::lock_guard lock(judgesMutex());
    auto it = judges().find(tCalling);
    if (it != judges().end()) judge = it->second;
  }
  int rc = gBase->xOpen(gBase, zName, file, flags, outFlags);
  if (rc != SQLITE_OK || !judge) return rc;
  std::string real = gDescriptorKnown ? openedPath(descriptorOf(file)) : "";
  if (!real.empty() && judge(real)) return SQLITE_OK;
  logf("sqlite: user SQL may not open %s: it lies outside the user's folder", real.empty() ? zName : real.c_str());
  noteRefusal("only files inside your own folder can be attached or written");
  file->pMethods->xClose(file);
  file->pMethods = nullptr;
  return SQLITE_AUTH;
}

// Opens a scratch file through the system's layer and sees whether
// descriptorOf() finds the descriptor of that very file.
bool descriptorLayoutHolds() {
  char name[] = "/tmp/tessaly-vfs-XXXXXX";
  int probe = ::mkstemp(name);
  if (probe < 0) return false;
  ::close(probe);
  bool holds = false;
  std::unique_ptr<char[]> storage(new char[static_cast<size_t>(gBase->szOsFile)]());
  auto* file = reinterpret_cast<sqlite3_file*>(storage.get());
  int outFlags = 0;
  if (gBase->xOpen(gBase, name, file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB, &outFlags) == SQLITE_OK) {
    int fd = descriptorOf(file);
    struct stat byName{}, byDescriptor{};
    holds = fd >= 0 && ::fcntl(fd, F_GETFD) != -1 && ::stat(name, &byName) == 0 && ::fstat(fd, &byDescriptor) == 0 &&
            byName.st_dev == byDescriptor.st_dev && byName.st_ino == byDescriptor.st_ino &&
            openedPath(fd) == std::string(name);
    file->pMethods->xClose(file);
  }
  ::unlink(name);
  return holds;
}

}  // namespace

OpenCheck::OpenCheck(sqlite3* db, Judge allowed) : db_(db) {
  std::lock_guard lock(judgesMutex());
  judges()[db_] = std::move(allowed);
}

OpenCheck::~OpenCheck() {
  std::lock_guard lock(judgesMutex());
  judges().erase(db_);
}

EngineCall::EngineCall(sqlite3* db) : previous_(std::exchange(tCalling, db)) { tRefusal.clear(); }

void noteRefusal(std::string reason) { tRefusal = std::move(reason); }

std::string takeRefusal() { return std::exchange(tRefusal, std::string()); }

EngineCall::~EngineCall() { tCalling = previous_; }

std::string openedMainPath(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (!gDescriptorKnown ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, static_cast<void*>(&file)) != SQLITE_OK || !file ||
      !file->pMethods)
    return "";
  return openedPath(descriptorOf(file));
}

bool openCheckWorks() { return gDescriptorKnown && sqlite3_vfs_find(nullptr) == &gChecked; }

void installOpenCheck() {
  gBase = sqlite3_vfs_find(nullptr);
  if (!gBase) {
    logf("sqlite: no default file layer: user SQL cannot attach files");
    return;
  }
  gChecked = *gBase;
  gChecked.zName = "tessaly-checked";
  gChecked.pNext = nullptr;
  gChecked.xOpen = checkedOpen;
  gDescriptorKnown = descriptorLayoutHolds();
  if (!gDescriptorKnown) logf("sqlite: cannot read the descriptors of open files: user SQL cannot attach files");
  if (int rc = sqlite3_vfs_register(&gChecked, 1); rc != SQLITE_OK) {
    logf("sqlite: cannot register the checking file layer: %s", sqlite3_errstr(rc));
  }
}

}  // namespace tessaly::sqlite
