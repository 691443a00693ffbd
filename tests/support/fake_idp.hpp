// A small OpenID Connect provider on 127.0.0.1 for tests: a token endpoint
// and a userinfo endpoint whose answers each test chooses.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct IdpRequest {
  std::string method, path, query, body;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct IdpReply {
  int status = 200;
  std::string body;
  int delayMs = 0;  // wait this long before answering
};

class FakeIdp {
 public:
  FakeIdp();
  ~FakeIdp();

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<IdpRequest> requests();

  // Answers for "/token" and "/userinfo"; anything else gets 404.
  void setToken(std::function<IdpReply(const IdpRequest&)> fn);
  void setUserinfo(std::function<IdpReply(const IdpRequest&)> fn);

 private:
  void serve(int fd);
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<IdpRequest> requests_;
  std::function<IdpReply(const IdpRequest&)> token_, userinfo_;
  std::vector<std::thread> workers_;
};

// header.payload.signature with the payload as unpadded (or padded) base64url.
std::string makeIdToken(const std::string& claimsJson, bool padded = false);
std::string base64Url(const std::string& bytes, bool padded);

}  // namespace testsupport
