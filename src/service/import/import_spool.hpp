// Uploaded files waiting to be imported.
//
// A file arrives in pieces (each one request, within the server's request
// size limit), appended at the offset the client names, so an upload of any
// size passes through memory one piece at a time and can be resumed. Each
// file belongs to one owner (user and database); files are removed after a
// successful import, on request, or when left untouched for an hour.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tessaly {

class ImportSpool {
 public:
  static constexpr int64_t kMaxFileBytes = int64_t{4} << 30;  // 4 GiB
  static constexpr size_t kMaxFilesPerOwner = 4;
  static constexpr std::chrono::minutes kIdleLifetime{60};

  // Files go to `dir` ("" means $TMPDIR or /tmp, under "tessaly-imports").
  explicit ImportSpool(std::string dir = "");
  ~ImportSpool();
  ImportSpool(const ImportSpool&) = delete;
  ImportSpool& operator=(const ImportSpool&) = delete;

  // A new empty file for `owner`; its ID.
  [[nodiscard]] Result<std::string> create(const std::string& owner);
  // Appends `bytes` at `offset`, which must be the file's size so far (an
  // already stored piece sent again is skipped). The new size. NotFound for
  // another owner's or an unknown ID, TooBig above kMaxFileBytes.
  [[nodiscard]] Result<int64_t> append(const std::string& id, const std::string& owner, int64_t offset,
                                       std::string_view bytes);
  // The file's path (it stays until remove()).
  [[nodiscard]] Result<std::string> path(const std::string& id, const std::string& owner);
  void remove(const std::string& id, const std::string& owner);

 private:
  struct Entry {
    std::string owner;
    std::string path;
    int64_t size = 0;
    std::chrono::steady_clock::time_point used;
  };
  void dropIdle();  // mu_ held

  std::string dir_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tessaly
