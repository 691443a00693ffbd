/*
 * Runs a small HTTP server on the loopback interface that plays an OpenID Connect identity
 * provider for tests. One thread accepts connections and hands each to a worker, which reads a
 * single request, records it, picks a handler under mu_ and calls it with the lock released. Tests
 * either install their own handlers or call actAsProvider, whose handlers pass a login along:
 * /authorize issues a code, /token swaps it for tokens, and /userinfo accepts the access token.
 * Codes and tokens have a lock of their own, which may be held while mu_ is taken but not the
 * other way round.
 */
#include "fake_idp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

namespace testsupport {

// Three bytes become four characters of six bits each. A single byte left over gives two
// characters and two bytes give three, filled up with "=" only when padded is set: "f" becomes
// "Zg" or "Zg==".
std::string base64Url(const std::string& bytes, bool padded) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter because char may be signed: a byte of 0x80 or more would otherwise be
    // extended with ones and spoil the bits of its neighbours.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    if (padded) out += "=";
  }
  return out;
}

// Used for query strings as well as form bodies. "a=1&b" gives a as "1" and b as an empty string;
// when a name is repeated, the last value wins.
std::map<std::string, std::string> parseForm(const std::string& text) {
  auto decode = [](const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        // The bound keeps both hex digits inside the string, so a cut-off escape such as "%4" at
        // the end is copied unchanged.
        out += ' ';
      } else if (in[i] == '%' && i + 2 < in.size()) {
        out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // An empty text gives an empty map. After a trailing "&" pos equals the size, which substr still
  // allows, and the empty pair is then skipped.
  while (pos <= text.size() && !text.empty()) {
    size_t amp = text.find('&', pos);
    std::string pair = text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    // Names and values are decoded only after the split, so an escaped "&" or "=" inside a value
    // is not taken for a separator.
    if (!pair.empty()) out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// This is the PKCE S256 transform: the raw digest bytes, not their hex form, are encoded without
// padding.
std::string s256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return base64Url(std::string(reinterpret_cast<const char*>(digest), len), false);
}

// The token is unsigned: its last part is a fixed text. Only the claims part follows padded, so a
// test can produce a token whose payload carries "=".
std::string makeIdToken(const std::string& claimsJson, bool padded) {
  return base64Url("{\"alg\":\"none\"}", false) + "." + base64Url(claimsJson, padded) + ".sig";
}

FakeIdp::FakeIdp() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the system picks a free one and getsockname writes it back into addr.
  // Several instances can then run side by side.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listenFd_, 16) != 0) {
    // The error is built before close is called, because close may overwrite errno.
    std::system_error error(errno, std::generic_category(), "fake identity provider: listen");
    if (listenFd_ >= 0) ::close(listenFd_);
    throw error;
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last because it uses listenFd_ at once. accept fails after the destructor
  // shuts the socket down, and that ends the loop.
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) break;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The order matters. Shutting the socket down wakes accept, and joining the acceptor guarantees
// that no further worker is added. The workers are then moved out and joined without mu_, since
// serve() needs that lock to finish and would otherwise deadlock.
FakeIdp::~FakeIdp() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

// Returns a copy, so a test can walk through it while workers keep adding requests.
std::vector<IdpRequest> FakeIdp::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeIdp::setToken(std::function<IdpReply(const IdpRequest&)> fn) {
  std::lock_guard lock(mu_);
  token_ = std::move(fn);
}

void FakeIdp::setUserinfo(std::function<IdpReply(const IdpRequest&)> fn) {
  std::lock_guard lock(mu_);
  userinfo_ = std::move(fn);
}

std::vector<IdpRequest> FakeIdp::requests(const std::string& path) {
  std::lock_guard lock(mu_);
  std::vector<IdpRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Holds the reasons given by the handlers from actAsProvider, in the order they were refused, so a
// test can see why a login failed.
std::vector<std::string> FakeIdp::refusals() {
  std::lock_guard lock(mu_);
  return refusals_;
}

// serve() looks at these routes last, so one set for /token or /userinfo wins over setToken or
// setUserinfo.
void FakeIdp::setRoute(const std::string& path, std::function<IdpReply(const IdpRequest&)> fn) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(fn);
}

// The key is made on first use and named from a counter: key-1, then key-2 after a rotation.
// Callers share ownership, so a signer in use outlives its replacement by rotateKey.
std::shared_ptr<TokenSigner> FakeIdp::signer() {
  std::lock_guard lock(mu_);
  if (!signer_) signer_ = std::make_shared<TokenSigner>(TokenSigner::Kind::Rsa, "key-" + std::to_string(++keys_));
  return signer_;
}

// From here on /jwks publishes only the new key, so a token signed earlier no longer finds its key
// there.
void FakeIdp::rotateKey() {
  std::lock_guard lock(mu_);
  signer_ = std::make_shared<TokenSigner>(TokenSigner::Kind::Rsa, "key-" + std::to_string(++keys_));
}

// The handlers run on worker threads after this method has returned, so they hold copies of b and
// share the state through a pointer. Calling it again starts with no codes or tokens, but a route
// set earlier stays unless the new call sets it again.
void FakeIdp::actAsProvider(ProviderBehaviour b) {
  struct Grant {
    std::map<std::string, std::string> params;
  };
  struct State {
    std::mutex mu;
    int next = 0;
    std::map<std::string, Grant> codes;         // single use
    std::map<std::string, std::string> tokens;  // access token -> sub
  };
  auto state = std::make_shared<State>();
  // Takes mu_, which works only because serve() calls handlers without holding it. The texts go
  // into the JSON unescaped, so they must not contain quotes.
  auto refuse = [this](int status, const std::string& error, const std::string& why) {
    std::lock_guard lock(mu_);
    refusals_.push_back(why);
    return IdpReply{status, "{\"error\":\"" + error + "\",\"error_description\":\"" + why + "\"}"};
  };
  const std::string issuer = url("");

  // There is no login page: each request is approved at once. The whole query is kept with the
  // code, so that /token can compare it with what the client sends later.
  setRoute("/authorize", [state, b](const IdpRequest& r) {
    auto params = parseForm(r.query);
    std::lock_guard lock(state->mu);
    std::string code = "code-" + std::to_string(++state->next);
    state->codes[code] = Grant{params};
    std::string back = params["redirect_uri"];
    // A redirect_uri that already has a query is extended with "&" instead of a second "?".
    back += back.find('?') == std::string::npos ? "?" : "&";
    back += "code=" + code + "&state=" + params["state"];
    return IdpReply{302, "", 0, back};
  });
  setToken([this, state, b, refuse, issuer](const IdpRequest& r) {
    auto form = parseForm(r.body);
    Grant grant;
    {
      std::lock_guard lock(state->mu);
      auto it = state->codes.find(form["code"]);
      if (it == state->codes.end()) return refuse(400, "invalid_grant", "unknown or used code");
      grant = it->second;
      // The code is used up before the other checks run. After a wrong secret, a retry with the
      // same code gets "unknown or used code".
      state->codes.erase(it);
    }
    // True only when methods are listed and client_secret_post is not among them. With an empty
    // list, or one naming both methods, the secret is expected in the body.
    bool basicOnly = !b.tokenAuthMethods.empty() && std::find(b.tokenAuthMethods.begin(), b.tokenAuthMethods.end(),
                                                              "client_secret_post") == b.tokenAuthMethods.end();
    std::string basic = "Basic " + [&] {
      std::string raw = b.clientID + ":" + b.clientSecret;
      // EVP_EncodeBlock writes four characters for every three bytes begun, plus a closing zero
      // byte. Ten bytes need 16 + 1, and the resize then drops the zero.
      std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
      out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                     reinterpret_cast<const unsigned char*>(raw.data()),
                                                     static_cast<int>(raw.size()))));
      return out;
    }();
    auto header = r.headers.find("authorization");
    if (basicOnly) {
      if (header == r.headers.end() || header->second != basic)
        return refuse(401, "invalid_client", "Basic credentials expected");
      // The client may authenticate in one way only, so a correct header with a secret in the body
      // as well is refused.
      if (form.count("client_secret")) return refuse(400, "invalid_request", "secret in body and header");
    } else if (form["client_secret"] != b.clientSecret || form["client_id"] != b.clientID) {
      return refuse(401, "invalid_client", "client_secret_post credentials expected");
    }
    // The two values must be identical strings, with no normalising.
    if (form["redirect_uri"] != grant.params["redirect_uri"])
      return refuse(400, "invalid_grant", "redirect_uri differs");
    // The reference stays valid although grant.params[...] below may insert a key, because
    // std::map does not move its elements.
    const std::string& challenge = grant.params["code_challenge"];
    if (b.requirePkce && (challenge.empty() || grant.params["code_challenge_method"] != "S256")) {
      return refuse(400, "invalid_request", "S256 code_challenge required");
    }
    // A challenge that was sent is checked even when PKCE is not required; a verifier without a
    // challenge is ignored.
    if (!challenge.empty() && s256(form["code_verifier"]) != challenge) {
      return refuse(400, "invalid_grant", "code_verifier does not match");
    }
    std::string access = "at-" + form["code"];
    {
      std::lock_guard lock(state->mu);
      state->tokens[access] = b.sub;
    }
    // The object is left open so that claims can be appended; each branch below adds the closing
    // brace. idTokenClaims must therefore be bare members, without braces or a leading comma.
    std::string claims = "{\"sub\":\"" + b.sub + "\",\"aud\":\"" + b.clientID + "\"";
    // Echo adds nothing when the authorization request had no nonce, so a client never gets one it
    // did not send in this mode.
    if (b.nonce == ProviderBehaviour::Nonce::Echo && grant.params.count("nonce")) {
      claims += ",\"nonce\":\"" + grant.params["nonce"] + "\"";
    } else if (b.nonce == ProviderBehaviour::Nonce::Wrong) {
      claims += ",\"nonce\":\"not-the-nonce\"";
    }
    if (!b.idTokenClaims.empty()) claims += "," + b.idTokenClaims;
    std::string token;
    if (b.discovery) {
      // A provider with discovery publishes its keys: its tokens are signed.
      auto now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      claims +=
          ",\"iss\":\"" + issuer + "\",\"iat\":" + std::to_string(now) + ",\"exp\":" + std::to_string(now + 300) + "}";
      token = signer()->sign(claims);
    } else {
      token = makeIdToken(claims + "}");
    }
    std::string body = "{\"access_token\":\"" + access + "\",\"token_type\":\"Bearer\",\"expires_in\":300";
    if (b.idToken) body += ",\"id_token\":\"" + token + "\"";
    return IdpReply{200, body + "}"};
  });
  setUserinfo([state, b, refuse](const IdpRequest& r) {
    auto header = r.headers.find("authorization");
    // "Bearer " is seven characters long. A missing header or another scheme gives an empty token,
    // which was never issued and so is refused.
    std::string access =
        header == r.headers.end() || header->second.rfind("Bearer ", 0) != 0 ? "" : header->second.substr(7);
    std::lock_guard lock(state->mu);
    if (!state->tokens.count(access)) return refuse(401, "invalid_token", "unknown access token");
    // userinfoSub lets the subject here differ from the one in the ID token, to test a client that
    // compares them.
    std::string sub = b.userinfoSub.empty() ? b.sub : b.userinfoSub;
    std::string body = "{\"sub\":\"" + sub + "\"" + (b.userinfoClaims.empty() ? "" : "," + b.userinfoClaims) + "}";
    return IdpReply{200, body};
  });
  if (b.discovery) {
    // The issuer here is the same string that goes into the iss claim, since clients compare the
    // two.
    setRoute("/.well-known/openid-configuration", [this, b, issuer](const IdpRequest&) {
      std::string body = "{\"issuer\":\"" + issuer + "\",\"authorization_endpoint\":\"" + url("/authorize") +
                         "\",\"token_endpoint\":\"" + url("/token") + "\",\"userinfo_endpoint\":\"" + url("/userinfo") +
                         "\",\"jwks_uri\":\"" + url("/jwks") + "\",\"response_types_supported\":[\"code\"]";
      if (b.endSession) body += ",\"end_session_endpoint\":\"" + url("/logout") + "\"";
      // With no methods listed the key is left out altogether, not sent as an empty array.
      if (!b.tokenAuthMethods.empty()) {
        body += ",\"token_endpoint_auth_methods_supported\":[";
        for (size_t i = 0; i < b.tokenAuthMethods.size(); ++i)
          body += (i ? ",\"" : "\"") + b.tokenAuthMethods[i] + "\"";
        body += "]";
      }
      return IdpReply{200, body + "}"};
    });
  }
  if (b.discovery) {
    // The signer is looked up on each request, so a rotation shows at the next fetch.
    setRoute("/jwks", [this](const IdpRequest&) { return IdpReply{200, jwkSet({signer()->jwk()})}; });
  }
  if (b.endSession) {
    setRoute("/logout", [](const IdpRequest& r) {
      auto params = parseForm(r.query);
      if (params["post_logout_redirect_uri"].empty()) return IdpReply{200, "{\"signed_out\":true}"};
      return IdpReply{302, "", 0, params["post_logout_redirect_uri"]};
    });
  }
}

// Serves one request per connection and closes it, as the reply's Connection header announces.
void FakeIdp::serve(int fd) {
  std::string raw;
  char buf[8192];
  size_t headEnd = std::string::npos;
  // The head may arrive in pieces. Searching the whole buffer again each time also finds a blank
  // line that was split between two reads.
  while ((headEnd = raw.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  IdpRequest req;
  std::string head = raw.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
  req.method = requestLine.substr(0, sp1);
  std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  for (size_t pos = lineEnd + 2; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    // The cut at the blank line removed the last header's line ending, so that header runs to the
    // end of head.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Header names ignore case in HTTP, so they are stored in lower case, the form in which the
      // handlers look them up.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
    }
    pos = end + 2;
  }
  size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
  // The reads above may have taken part of the body already; only the rest is still to be fetched.
  // If the client hangs up early, the request is handled with what arrived.
  req.body = raw.substr(headEnd + 4);
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }

  IdpReply reply{404, "{\"error\":\"not_found\"}"};
  {
    std::function<IdpReply(const IdpRequest&)> fn;
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a client that has its answer can rely on the request
      // being in the log, even one that ended as 404.
      requests_.push_back(req);
      if (req.path == "/token") fn = token_;
      if (req.path == "/userinfo") fn = userinfo_;
      if (auto it = routes_.find(req.path); it != routes_.end()) fn = it->second;
    }
    // fn is a copy, called without mu_: handlers take that lock themselves, and a test may replace
    // a handler meanwhile.
    if (fn) reply = fn(req);
  }
  // The delay is slept in steps of 20 ms so that the destructor is not held up by a long one. It
  // rounds up: 50 takes three steps, 60 ms.
  for (int waited = 0; waited < reply.delayMs && !stopping_; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n";
  if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace testsupport
