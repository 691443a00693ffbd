// Small file helpers shared by the services that keep their own files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tessaly {

// Creates `dir` and its missing parents; true when it exists as a folder.
bool makeDirs(const std::string& dir, mode_t mode = 0755);

// Reads the whole file into `out`; false when it cannot be opened or read.
bool readWhole(const std::string& path, std::string& out);

// Replaces the file at `path` with `data` in one step: written to a
// temporary file beside it, synced, renamed over it, and the folder synced.
// A crash leaves the old content or the new, never part of either. Creates
// missing folders. On failure the old file is untouched and no temporary
// file stays behind.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view data);

}  // namespace tessaly
