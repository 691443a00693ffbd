#include "service/caches/spilled_list.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/files.hpp"

// The mapping is made by hand: the libraries at hand map files by name, and
// these files have none.

namespace tessaly {
namespace {

std::unexpected<Error> ioFailure(const std::string& what, const std::string& dir) {
  return fail(ErrorKind::Internal, what + " in " + dir + ": " + std::strerror(errno));
}

// An unnamed file in `dir`. File systems without O_TMPFILE get a named file
// that is unlinked at once.
int openUnnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = dir + "/list-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

Result<SpilledList::Writer> SpilledList::Writer::create(const std::string& dir) {
  if (!makeDirs(dir, 0700)) return ioFailure("create the folder", dir);
  int fd = openUnnamed(dir);
  if (fd < 0) return ioFailure("create a list file", dir);
  Writer writer(fd, dir);
  writer.buffer_.reserve(kBufferIds);
  return writer;
}

SpilledList::Writer::Writer(Writer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dir_(std::move(other.dir_)),
      written_(other.written_),
      buffer_(std::move(other.buffer_)) {}

SpilledList::Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

Status SpilledList::Writer::flush() {
  const char* data = reinterpret_cast<const char*>(buffer_.data());
  size_t left = buffer_.size() * sizeof(int64_t);
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ioFailure("write a list file", dir_);
    data += n;
    left -= static_cast<size_t>(n);
  }
  written_ += buffer_.size();
  buffer_.clear();
  return {};
}

Status SpilledList::Writer::append(int64_t id) {
  if (fd_ < 0) return fail(ErrorKind::Internal, "list file already finished");
  buffer_.push_back(id);
  if (buffer_.size() < kBufferIds) return {};
  return flush();
}

Result<std::unique_ptr<const SpilledList>> SpilledList::Writer::finish() {
  if (fd_ < 0) return fail(ErrorKind::Internal, "list file already finished");
  if (auto flushed = flush(); !flushed) return fail(flushed.error());
  std::vector<int64_t>().swap(buffer_);
  const int64_t* ids = nullptr;
  if (written_ > 0) {
    void* map = ::mmap(nullptr, written_ * sizeof(int64_t), PROT_READ, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED) return ioFailure("map a list file", dir_);
    // A page turn reads a few hundred bytes: read-ahead would only grow the
    // resident set.
    ::madvise(map, written_ * sizeof(int64_t), MADV_RANDOM);
    ids = static_cast<const int64_t*>(map);
  }
  // The mapping keeps the file; its blocks go when the mapping does.
  ::close(std::exchange(fd_, -1));
  return std::unique_ptr<const SpilledList>(new SpilledList(ids, written_));
}

SpilledList::~SpilledList() {
  if (ids_) ::munmap(const_cast<int64_t*>(ids_), bytes());
}

}  // namespace tessaly
