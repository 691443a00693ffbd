/*
 * Creates folders, reads whole files and replaces files so that a reader sees either the old
 * content or the new. The replacement writes a temporary file beside the target, flushes it and
 * renames it over the target. System calls interrupted by a signal during reading or writing are
 * retried.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tessaly {
namespace {

Error ioError(const std::string& what, const std::string& path) {
  return Error(ErrorKind::Internal, what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

bool makeDirs(const std::string& dir, mode_t mode) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.find_last_of('/');
  // Parents come first: for "/a/b/c" the recursion reaches "/a" and stops there, since its slash
  // is at 0.
  if (slash != std::string::npos && slash > 0 && !makeDirs(dir.substr(0, slash), mode)) return false;
  // EEXIST counts as success because another thread or process may create the folder after the
  // stat above.
  return ::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

bool readWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // Appends without clearing `out`, so earlier content stays, and a failed read can leave part
    // of the file in it.
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

Status writeFileAtomic(const std::string& path, std::string_view data) {
  static std::atomic<uint64_t> counter{0};
  std::string dir = path.substr(0, path.find_last_of('/'));
  if (!makeDirs(dir, 0755)) return std::unexpected(ioError("cannot create folder", dir));
  // The same folder keeps the rename within one file system; process ID and counter keep
  // concurrent writers apart.
  std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(ioError("cannot create", temp));
  bool ok = true;
  while (ok && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else data.remove_prefix(static_cast<size_t>(n));
  }
  // Flushed before the rename, or a crash could leave the new name on incomplete data.
  if (ok && ::fsync(fd) != 0) ok = false;
  // The message is built here because close and unlink may change errno.
  Error failure = ok ? Error() : ioError("cannot write", temp);
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = ioError("cannot write", temp);
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    failure = ioError("cannot replace", path);
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(failure);
  }
  // The rename itself reaches the disk with the folder.
  if (int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace tessaly
