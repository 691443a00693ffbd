// Facts fixed when the program is built.
#pragma once

namespace tessaly {

// The short revision of the source (seven hex characters), or "unknown".
extern const char* const BuildHash;

}  // namespace tessaly
