// The process log: one line per call on standard error, prefixed with the
// local date and time as "2006/01/02 15:04:05 ". Safe from any thread.
#pragma once

#include <string_view>

#include "util/format.hpp"

namespace tessaly {

void logLine(std::string_view message);

template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
  logLine(format(fmt, args...));
}

}  // namespace tessaly
