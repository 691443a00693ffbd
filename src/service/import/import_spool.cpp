/*
 * Stores uploads as files in one folder and tracks them in a map from random ID to owner, path,
 * size and time of last use. create() makes the empty file, append() extends it piece by piece,
 * path() hands it to the importer and remove() deletes it. One mutex guards the map but is
 * released while a piece is written, so append() looks its entry up again afterwards. Idle files
 * are cleared when create() runs, not by a timer.
 */
#include "service/import/import_spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/random.hpp"

namespace tessaly {

ImportSpool::ImportSpool(std::string dir) : dir_(std::move(dir)) {
  if (dir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessaly-imports";
  }
}

ImportSpool::~ImportSpool() {
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : entries_) ::unlink(entry.path.c_str());
}

void ImportSpool::dropIdle() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The steady clock keeps a change of the system time from ageing uploads.
    if (now - it->second.used > kIdleLifetime) {
      ::unlink(it->second.path.c_str());
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<std::string> ImportSpool::create(const std::string& owner) {
  auto id = randomHex(16);
  if (!id) return fail(id.error());
  std::lock_guard lock(mu_);
  // Idle files go first, so they do not count against the owner's limit.
  dropIdle();
  size_t mine = 0;
  for (const auto& [key, entry] : entries_) mine += entry.owner == owner;
  if (mine >= kMaxFilesPerOwner) return fail(ErrorKind::TooBig, "too many uploads waiting; finish or cancel one");
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(ErrorKind::Internal, "create " + dir_ + ": " + std::strerror(errno));
  }
  std::string path = dir_ + "/" + *id;
  // O_EXCL refuses a path that already exists, and mode 0600 keeps the upload readable by the
  // server's own user alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ErrorKind::Internal, "create " + path + ": " + std::strerror(errno));
  ::close(fd);
  entries_[*id] = Entry{owner, path, 0, std::chrono::steady_clock::now()};
  return *id;
}

Result<int64_t> ImportSpool::append(const std::string& id, const std::string& owner, int64_t offset,
                                    std::string_view bytes) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    // Another owner's ID gets the same answer as an unknown one, which does not reveal that it
    // exists.
    if (it == entries_.end() || it->second.owner != owner) return fail(ErrorKind::NotFound, "no such upload");
    Entry& entry = it->second;
    entry.used = std::chrono::steady_clock::now();
    // With 3000 bytes stored, a piece of 1000 bytes at offset 1000 ends at 2000, so it is skipped
    // and 3000 is returned.
    if (offset + static_cast<int64_t>(bytes.size()) <= entry.size) return entry.size;  // a piece sent again
    if (offset != entry.size) {
      return fail(ErrorKind::InvalidInput, "the piece starts at " + std::to_string(offset) + ", the upload has " +
                                               std::to_string(entry.size) + " bytes");
    }
    if (entry.size + static_cast<int64_t>(bytes.size()) > kMaxFileBytes) {
      return fail(ErrorKind::TooBig, "an upload takes at most 4 GiB");
    }
    path = entry.path;
    // Reserve the range so a concurrent piece cannot write over it.
    entry.size += static_cast<int64_t>(bytes.size());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    // pwrite() may store less than asked, so the loop goes on from what is done; the explicit
    // offset makes a shared file position unnecessary.
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // close() may overwrite errno, so it is saved for the message.
  int err = errno;
  if (fd >= 0) ::close(fd);
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (!ok) {
    if (it != entries_.end() && it->second.size == offset + static_cast<int64_t>(bytes.size()))
      it->second.size = offset;
    return fail(ErrorKind::Internal, std::string("store the piece: ") + std::strerror(err));
  }
  // The upload may have been removed during the write; the size is then worked out from the piece
  // itself.
  return it == entries_.end() ? offset + static_cast<int64_t>(bytes.size()) : it->second.size;
}

Result<std::string> ImportSpool::path(const std::string& id, const std::string& owner) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.owner != owner) return fail(ErrorKind::NotFound, "no such upload");
  it->second.used = std::chrono::steady_clock::now();
  return it->second.path;
}

void ImportSpool::remove(const std::string& id, const std::string& owner) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.owner != owner) return;
  ::unlink(it->second.path.c_str());
  entries_.erase(it);
}

}  // namespace tessaly
