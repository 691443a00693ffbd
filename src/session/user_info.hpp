// The caller of a request, as request authentication established it.
#pragma once

#include <string>

namespace tessaly {

struct UserInfo {
  std::string ID;
  std::string Name;
  std::string Role;
};

}  // namespace tessaly
