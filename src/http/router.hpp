// Method and path matching for the API, with a fallback for everything else.
//
// A pattern segment "{name}" matches one non-empty segment; segments are split
// on the raw path and then percent-decoded, so "a%2Fb" is the one segment "a/b".
// GET routes also answer HEAD. Paths with "." or ".." segments or doubled
// slashes are redirected (301) to their cleaned form. Requests that match no
// route by both method and path go to the fallback: the router never answers
// 404 or 405 itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace tessaly::http {

class Router {
 public:
  void handle(std::string_view method, std::string_view pattern, Handler handler);
  void fallback(Handler handler) { fallback_ = std::move(handler); }

  void serve(Request& request, ResponseWriter& writer) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // literal text or "{name}"
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler fallback_;
};

// The cleaned form of a raw path, or nullopt when it is already clean.
std::optional<std::string> cleanedPath(std::string_view rawPath);

}  // namespace tessaly::http
