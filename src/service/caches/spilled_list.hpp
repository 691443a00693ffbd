// A list of row ids kept on disk and read through a read-only mapping.
//
// A sorted-page list too large for memory is written here as it is read
// (the engine hands the row ids over already in order), one 8-byte id per
// row, to a temporary file that has no name: it is created unlinked, so
// nothing of it outlives the process, and its blocks are given back when the
// list is destroyed (the mapping is the last reference to the file).
//
// Memory: a Writer holds kBufferIds ids (512 KiB) of heap; a finished list
// holds none. Reading a slice touches only the file pages it covers, and
// those are page cache (shared, reclaimed by the kernel under pressure), not
// heap; the mapping is advised as randomly read so that a page turn does not
// pull in its neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace tessaly {

class SpilledList {
 public:
  static constexpr size_t kBufferIds = size_t{64} << 10;

  // Appends row ids to a new unnamed file in a folder; not thread-safe.
  class Writer {
   public:
    // A writer whose file is created in `dir` (created when missing, mode
    // 0700). Fails with Internal and the folder's name when the folder or the
    // file cannot be made.
    [[nodiscard]] static Result<Writer> create(const std::string& dir);

    // Adds one id at the end; Internal when the file cannot be written (a
    // full disk).
    [[nodiscard]] Status append(int64_t id);
    size_t size() const { return written_ + buffer_.size(); }

    // Writes what is buffered and maps the file. The writer is spent after.
    [[nodiscard]] Result<std::unique_ptr<const SpilledList>> finish();

    Writer(Writer&& other) noexcept;
    Writer& operator=(Writer&&) = delete;
    Writer(const Writer&) = delete;
    ~Writer();

   private:
    Writer(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}
    Status flush();
    int fd_ = -1;
    std::string dir_;  // for messages
    size_t written_ = 0;
    std::vector<int64_t> buffer_;
  };

  size_t size() const { return size_; }
  int64_t at(size_t i) const { return ids_[i]; }
  // Bytes the file takes on disk.
  size_t bytes() const { return size_ * sizeof(int64_t); }

  SpilledList(const SpilledList&) = delete;
  SpilledList& operator=(const SpilledList&) = delete;
  ~SpilledList();

 private:
  SpilledList(const int64_t* ids, size_t size) : ids_(ids), size_(size) {}
  const int64_t* ids_;  // the mapping, or null when empty
  size_t size_;
};

}  // namespace tessaly
