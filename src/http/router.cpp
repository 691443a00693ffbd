/*
 * Picks the handler for a request by comparing its path, segment by segment, with the registered
 * patterns. Routes are tried in the order they were registered, and the first one that fits wins.
 * serve() answers a path that needs cleaning with a redirect before it looks at the routes, and
 * turns to the fallback only after all of them have failed.
 */
#include "http/router.hpp"

namespace tessaly::http {
namespace {

// The result is views into `path`, so the caller's string must outlive them. At least one segment
// comes back: "/" gives one empty segment, and "/a/" gives "a" and "".
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isParam(std::string_view segment) { return segment.size() > 2 && segment.front() == '{' && segment.back() == '}'; }

}  // namespace

std::optional<std::string> cleanedPath(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return std::nullopt;
  auto segments = splitSegments(rawPath);
  bool trailingSlash = rawPath.size() > 1 && rawPath.back() == '/';
  std::vector<std::string_view> kept;
  bool dirty = false;
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view raw = segments[i];
    bool last = i + 1 == segments.size();
    // Decoded only for the comparisons, so "%2e%2e" counts as ".."; the raw text is what is kept
    // and joined again.
    std::string decoded = decodePathSegment(raw);
    if (raw.empty()) {
      if (!last) dirty = true;  // a doubled slash
      continue;
    }
    if (decoded == ".") {
      dirty = true;
      continue;
    }
    if (decoded == "..") {
      dirty = true;
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(raw);
  }
  if (!dirty) return std::nullopt;
  // For "/a//b/../c/" the kept segments are "a" and "c", and the trailing slash is restored:
  // "/a/c/".
  std::string out;
  for (auto s : kept) {
    out += '/';
    out += s;
  }
  if (out.empty() || (trailingSlash && out != "/")) out += '/';
  return out;
}

void Router::handle(std::string_view method, std::string_view pattern, Handler handler) {
  Route route{std::string(method), {}, std::move(handler)};
  for (auto segment : splitSegments(pattern)) route.segments.emplace_back(segment);
  routes_.push_back(std::move(route));
}

void Router::serve(Request& request, ResponseWriter& writer) const {
  if (auto clean = cleanedPath(request.path)) {
    std::string location = *clean;
    if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
    writer.header().set("Location", location);
    writer.writeHeader(301);
    return;
  }

  auto segments = splitSegments(request.path);
  std::string_view method = request.method == "HEAD" ? "GET" : std::string_view(request.method);
  for (const auto& route : routes_) {
    if (route.method != method || route.segments.size() != segments.size()) continue;
    std::vector<std::pair<std::string, std::string>> params;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      std::string decoded = decodePathSegment(segments[i]);
      const std::string& want = route.segments[i];
      if (isParam(want)) {
        if (decoded.empty()) match = false;
        else params.emplace_back(want.substr(1, want.size() - 2), std::move(decoded));
      } else if (decoded != want) {
        match = false;
      }
    }
    if (!match) continue;
    // Set only once every segment fits, so a route that fails halfway leaves no parameters behind.
    request.pathParams = std::move(params);
    route.handler(request, writer);
    return;
  }
  if (fallback_) fallback_(request, writer);
}

}  // namespace tessaly::http
