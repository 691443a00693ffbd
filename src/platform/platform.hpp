// Everything the system takes from its hosting platform (the LazyCat
// micro-server) lives here: the presence marker, the mounted folders, the
// settings directory, the public-domain variable and the gateway headers.
//
// Production uses the root "/lzcapp". Tests point the root elsewhere through
// the constructor, or for a whole process through TESSALY_PLATFORM_ROOT.
#pragma once

#include <string>

namespace tessaly {

class Platform {
 public:
  static constexpr const char* kDefaultRoot = "/lzcapp";
  static constexpr const char* kDomainVariable = "LAZYCAT_APP_DOMAIN";
  static constexpr const char* kUserIdHeader = "X-HC-User-ID";
  static constexpr const char* kUserRoleHeader = "X-HC-User-Role";

  explicit Platform(std::string root = kDefaultRoot) : root_(std::move(root)) {}
  // The platform of this process: "/lzcapp", or TESSALY_PLATFORM_ROOT when set.
  static const Platform& current();

  const std::string& root() const { return root_; }
  // The root directory exists: the server runs on the platform. Checked on every call.
  bool present() const;
  std::string homesDir() const { return root_ + "/run/mnt/home"; }   // one folder per user ID
  std::string documentsDir() const { return root_ + "/documents"; }  // a second accepted root
  std::string settingsDir() const { return root_ + "/var/settings"; }
  // The app's public host name, or "" off the platform.
  static std::string appDomain();

 private:
  std::string root_;
};

}  // namespace tessaly
