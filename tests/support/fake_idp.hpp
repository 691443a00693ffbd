// A small OpenID Connect provider on 127.0.0.1 for tests. Either each test
// chooses the answers of "/token" and "/userinfo" (setToken, setUserinfo), or
// the provider plays the whole code flow itself (actAsProvider): it hands out
// codes at "/authorize", checks PKCE and client credentials at "/token", and
// can serve a discovery document and an end-session endpoint. With discovery
// it signs its ID tokens (RS256) and publishes the key at "/jwks"; without,
// it signs nothing.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "token_signer.hpp"

namespace testsupport {

struct IdpRequest {
  std::string method, path, query, body;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct IdpReply {
  int status = 200;
  std::string body;
  int delayMs = 0;       // wait this long before answering
  std::string location;  // a Location header when not empty
};

// How the provider of actAsProvider behaves. The defaults are those of a
// provider following the OpenID Connect defaults: only "sub" (and the nonce)
// in the ID token, the profile at the userinfo endpoint.
struct ProviderBehaviour {
  std::string sub = "alice";
  std::string idTokenClaims;  // extra members of the ID token, e.g. "\"name\":\"Alice\""
  std::string userinfoClaims = "\"name\":\"Alice Example\",\"email\":\"alice@example.org\"";
  std::string userinfoSub;   // "" = the same sub as the ID token
  bool requirePkce = false;  // refuse a code exchange without the right S256 verifier
  enum class Nonce { Echo, Omit, Wrong } nonce = Nonce::Echo;
  bool idToken = true;                        // false: the token reply carries no ID token
  bool discovery = false;                     // serve /.well-known/openid-configuration
  std::vector<std::string> tokenAuthMethods;  // listed in the discovery document; empty: not listed
  bool endSession = false;                    // offer /logout (in discovery when served)
  std::string clientID = "tessaly", clientSecret = "client-secret-value";
};

// One authorization request as the provider saw it.
struct Authorization {
  std::map<std::string, std::string> params;  // decoded query parameters
};

class FakeIdp {
 public:
  FakeIdp();
  ~FakeIdp();

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  std::vector<IdpRequest> requests();
  // Requests to one path, in arrival order.
  std::vector<IdpRequest> requests(const std::string& path);

  // Answers for "/token" and "/userinfo"; anything else gets 404.
  void setToken(std::function<IdpReply(const IdpRequest&)> fn);
  void setUserinfo(std::function<IdpReply(const IdpRequest&)> fn);
  // Answers for any other path.
  void setRoute(const std::string& path, std::function<IdpReply(const IdpRequest&)> fn);

  // Plays the code flow: "/authorize" redirects straight back to the
  // redirect_uri with a fresh single-use code and the state; "/token" trades
  // it; "/userinfo" answers for the access token; "/logout" (endSession)
  // redirects to post_logout_redirect_uri. Replaces earlier answers.
  void actAsProvider(ProviderBehaviour behaviour);
  // Refusals of "/token" and "/userinfo" with their reasons, for checks.
  std::vector<std::string> refusals();
  // The key ID tokens are signed with (made on first use), and a switch to a
  // new one: "/jwks" then publishes only the new key.
  std::shared_ptr<TokenSigner> signer();
  void rotateKey();

 private:
  void serve(int fd);
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<IdpRequest> requests_;
  std::function<IdpReply(const IdpRequest&)> token_, userinfo_;
  std::map<std::string, std::function<IdpReply(const IdpRequest&)>> routes_;
  std::vector<std::string> refusals_;
  std::vector<std::thread> workers_;
  std::shared_ptr<TokenSigner> signer_;
  int keys_ = 0;
};

// header.payload.signature with the payload as unpadded (or padded) base64url.
std::string makeIdToken(const std::string& claimsJson, bool padded = false);
std::string base64Url(const std::string& bytes, bool padded);
// Decoded application/x-www-form-urlencoded text (a query or a form body).
std::map<std::string, std::string> parseForm(const std::string& text);
// base64url(SHA-256(verifier)), computed here independently of the server.
std::string s256(const std::string& verifier);

}  // namespace testsupport
