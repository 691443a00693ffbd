// Files embedded into the program at build time.
#pragma once

#include <string_view>
#include <vector>

namespace tessaly::http {

struct EmbeddedFile {
  std::string_view name;  // "dist/index.html", "dist/assets/index-habcdefgh.js", ...
  std::string_view data;
};

// The built web client, defined by the generated source linked into the program.
std::vector<EmbeddedFile> embeddedDist();

}  // namespace tessaly::http
