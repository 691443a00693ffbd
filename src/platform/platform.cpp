/*
 * Finds the platform root and the app's domain from the environment.
 */
#include "platform/platform.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace tessaly {

const Platform& Platform::current() {
  // Initialized once, on the first call, so later changes to the variable have no effect. An empty
  // value counts as unset.
  static const Platform platform = [] {
    const char* root = std::getenv("TESSALY_PLATFORM_ROOT");
    return Platform(root && *root ? root : kDefaultRoot);
  }();
  return platform;
}

bool Platform::present() const {
  struct stat st{};
  return ::stat(root_.c_str(), &st) == 0;
}

std::string Platform::appDomain() {
  const char* domain = std::getenv(kDomainVariable);
  return domain ? domain : "";
}

}  // namespace tessaly
