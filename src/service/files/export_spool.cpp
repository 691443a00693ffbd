#include "service/files/export_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "util/files.hpp"
#include "util/log.hpp"

namespace tessaly {
namespace {

// An unnamed file in `dir`; file systems without O_TMPFILE get a named one
// that is unlinked at once. -1 with errno set when neither can be made.
int openUnnamedSpool(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = dir + "/export-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

ExportSpool::ExportSpool(ExportStream& reader, Options options) : reader_(reader), options_(std::move(options)) {
  if (options_.dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    options_.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tessaly-exports";
  }
}

ExportSpool::~ExportSpool() { finish(); }

void ExportSpool::start(std::string_view contentType, std::string_view fileName) {
  started_ = true;
  reader_.start(contentType, fileName);
  if (makeDirs(options_.dir, 0700)) fd_ = openUnnamedSpool(options_.dir);
  if (fd_ < 0) {
    logf("Export spool: cannot make a file in %s (%s): the download streams directly", options_.dir,
         std::strerror(errno));
    direct_ = true;
    return;
  }
  try {
    drainer_ = std::thread([this] { drain(); });
  } catch (const std::system_error& e) {
    logf("Export spool: no thread (%s): the download streams directly", e.what());
    ::close(fd_);
    fd_ = -1;
    direct_ = true;
  }
}

bool ExportSpool::write(std::string_view bytes) {
  if (aborted_) return false;
  if (!started_ || direct_) return reader_.write(bytes);
  if (gone_.load(std::memory_order_relaxed)) return false;
  buffer_.append(bytes);
  return buffer_.size() < kPieceBytes || spill();
}

bool ExportSpool::flush() {
  if (aborted_) return false;
  if (!started_ || direct_) return reader_.flush();
  return spill();
}

void ExportSpool::abort() {
  if (started_ && !direct_) (void)spill();
  aborted_ = true;
}

void ExportSpool::finish() {
  if (finished_) return;
  finished_ = true;
  if (started_ && !direct_) {
    (void)spill();
    stopDrainer();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (aborted_ || broken_) reader_.abort();
}

bool ExportSpool::spill() {
  if (gone_.load(std::memory_order_relaxed)) return false;
  if (buffer_.empty()) return true;
  int64_t at = 0;
  {
    std::lock_guard lock(mu_);
    if (sent_ == end_) {
      // The reader has everything the file held: a reader that keeps up gets
      // the bytes from memory, and the file is written from its start again.
      sent_ = end_ = 0;
      if (!handoff_.empty() && handoff_.back().size() + buffer_.size() <= kPieceBytes) {
        handoff_.back() += buffer_;
        buffer_.clear();
        if (asleep_) wake_.notify_one();
        return true;
      }
      if (handoff_.size() < kHandoffPieces) {
        handoff_.push_back(std::move(buffer_));
        buffer_ = std::move(spare_);
        buffer_.clear();
        if (asleep_) wake_.notify_one();
        return true;
      }
    }
    at = end_;
  }
  if (at + static_cast<int64_t>(buffer_.size()) > options_.maxBytes) {
    return giveUp(format("full (%d bytes)", at).c_str());
  }
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return giveUp(n < 0 ? std::strerror(errno) : "cannot grow");
    done += static_cast<size_t>(n);
  }
  std::lock_guard lock(mu_);
  end_ = at + static_cast<int64_t>(buffer_.size());
  if (asleep_) wake_.notify_one();
  buffer_.clear();
  return true;
}

// Bytes the file did not take go to the reader directly, after the ones it
// holds: the producer waits for the reader from here on, as without a spool.
bool ExportSpool::giveUp(const char* why) {
  logf("Export spool %s: the rest of the download streams directly", why);
  stopDrainer();
  ::close(fd_);
  fd_ = -1;
  direct_ = true;
  std::string rest = std::move(buffer_);
  buffer_.clear();
  if (gone_ || broken_) return false;
  return reader_.write(rest) && reader_.flush();
}

void ExportSpool::stopDrainer() {
  if (!drainer_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  wake_.notify_one();
  drainer_.join();
}

void ExportSpool::drain() {
  std::string fromFile;
  std::string fromMemory;
  bool sentOne = false;
  for (;;) {
    int64_t from = 0;
    int64_t to = 0;
    {
      std::unique_lock lock(mu_);
      // The buffer of the piece last sent from memory serves the producer again.
      if (spare_.capacity() < fromMemory.capacity()) spare_.swap(fromMemory);
      auto ready = [this] { return !handoff_.empty() || end_ > sent_ || closing_; };
      // Right after a piece, what comes within a short nap is collected at
      // its end: a wake-up for every flush costs more than the bytes' move.
      // Asleep past that, the producer's next bytes wake the thread at once.
      if (!ready() && !(sentOne && wake_.wait_for(lock, kNap, ready))) {
        asleep_ = true;
        wake_.wait(lock, ready);
        asleep_ = false;
      }
      sentOne = true;
      // Pieces handed over in memory are older than any bytes in the file.
      if (!handoff_.empty()) {
        fromMemory.swap(handoff_.front());
        handoff_.pop_front();
      } else if (end_ > sent_) {
        from = sent_;
        to = std::min(end_, from + static_cast<int64_t>(kPieceBytes));
      } else {
        return;
      }
    }
    bool inFile = to > from;
    if (inFile) {
      fromFile.resize(static_cast<size_t>(to - from));
      size_t got = 0;
      while (got < fromFile.size()) {
        ssize_t n = ::pread(fd_, fromFile.data() + got, fromFile.size() - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // A gap in the middle of the download: it must end as broken.
          logf("Export spool: cannot read the file back (%s): the download is broken off",
               n < 0 ? std::strerror(errno) : "short file");
          broken_ = true;
          gone_ = true;
          return;
        }
        got += static_cast<size_t>(n);
      }
    }
    const std::string& piece = inFile ? fromFile : fromMemory;
    if (!reader_.write(piece) || !reader_.flush()) {
      gone_ = true;
      return;
    }
    if (inFile) {
      std::lock_guard lock(mu_);
      sent_ = to;
    }
  }
}

}  // namespace tessaly
