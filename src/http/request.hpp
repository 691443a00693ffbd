// A request as handlers see it: no socket, no HTTP library types.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"
#include "session/user_info.hpp"

namespace tessaly::http {

class Request {
 public:
  std::string method;    // upper case as sent: "GET", "POST", ...
  std::string path;      // the raw path, percent escapes kept, without the query
  std::string rawQuery;  // text after the first "?", without it
  Headers headers;
  std::string body;

  // Values of {name} segments of the matched route, percent-decoded.
  std::vector<std::pair<std::string, std::string>> pathParams;

  // The caller, attached by request authentication ("user").
  std::optional<UserInfo> user;

  // Set by the server: true once the client has closed its connection.
  // Cheap enough to call every few milliseconds.
  std::function<bool()> clientGoneProbe;
  // Set by the server: true once it is stopping, so a request that would
  // wait without end (a stream of notices) ends in time.
  std::function<bool()> stoppingProbe;

  std::string param(std::string_view name) const;
  // First value of a query parameter, form-decoded; "" when absent.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  // Every query parameter in the order sent, form-decoded.
  const std::vector<std::pair<std::string, std::string>>& queryParams() const;
  // Value of the first cookie called `name`.
  std::optional<std::string> cookie(std::string_view name) const;
  bool clientGone() const { return clientGoneProbe && clientGoneProbe(); }
  bool serverStopping() const { return stoppingProbe && stoppingProbe(); }

 private:
  void parseQuery() const;
  mutable bool queryParsed_ = false;
  mutable std::vector<std::pair<std::string, std::string>> queryValues_;
};

// Percent-decoding of one path segment. Malformed escapes are kept as they are.
std::string decodePathSegment(std::string_view raw);
// Form decoding of a query component: "+" is a blank. Nullopt on a malformed escape.
std::optional<std::string> decodeQueryComponent(std::string_view raw);

}  // namespace tessaly::http
