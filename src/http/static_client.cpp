/*
 * Serves a single-page web client from files held in memory. create builds two lookup tables, file
 * names to bytes and the set of directories, and refuses a set without index.html, so request
 * handling can rely on that entry. A request passes from serve, which sets the cache policy, to
 * serveFiles, which picks a redirect, the index page or a file, and a file or page goes out
 * through serveFile. The request methods only read the tables.
 */
#include "http/static_client.hpp"

namespace tessaly::http {
namespace {

constexpr std::string_view kDist = "dist/";

// The result keeps its dot, as in ".css". A dot before the last slash belongs to a directory, so
// "v1.2/readme" has no extension.
std::string_view extensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

void redirect(Request& request, ResponseWriter& writer, std::string location) {
  // A Location without the query would lose it, since the client requests exactly the address
  // given there.
  if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
  writer.header().set("Location", location);
  writer.writeHeader(301);
}

}  // namespace

// The comparison is case-sensitive, and an unknown or absent extension gets the generic binary
// type.
std::string_view contentTypeFor(std::string_view name) {
  std::string_view ext = extensionOf(name);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".json") return "application/json";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

Result<StaticClient> StaticClient::create(const std::vector<EmbeddedFile>& files) {
  StaticClient client;
  for (const auto& file : files) {
    if (!file.name.starts_with(kDist)) continue;
    std::string name(file.name.substr(kDist.size()));
    // Records every parent directory: "assets/js/app.js" adds "assets" and then "assets/js".
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      client.directories_.insert(name.substr(0, slash));
    }
    // The map holds a view, so the embedded bytes must outlive the client. Of two files with the
    // same name, emplace keeps the first.
    client.files_.emplace(std::move(name), file.data);
  }
  if (client.files_.empty()) return fail(ErrorKind::NotFound, "open dist: file does not exist");
  if (!client.files_.contains("index.html"))
    return fail(ErrorKind::NotFound, "open dist/index.html: file does not exist");
  // Needs a dash, a letter and at least seven more characters before the extension:
  // "index-BxKdaqZq.js" matches, "app-main.js" does not.
  client.hashedAsset_ =
      std::regex("-[A-Za-z][A-Za-z0-9_-]{7,}\\.[a-z]+$", std::regex::ECMAScript | std::regex::optimize);
  return client;
}

std::string_view StaticClient::cacheControlFor(std::string_view path) const {
  if (std::regex_search(path.begin(), path.end(), hashedAsset_)) return "public, max-age=31536000, immutable";
  return "no-cache, no-store, must-revalidate";
}

void StaticClient::serve(Request& request, ResponseWriter& writer) const {
  std::string path = decodePathSegment(request.path);
  writer.header().set("Cache-Control", cacheControlFor(path));
  serveFiles(request, writer);
}

void StaticClient::serveFiles(Request& request, ResponseWriter& writer) const {
  std::string url = decodePathSegment(request.path);
  // The suffix test and the substr(1) below both count on a leading slash.
  if (url.empty() || url.front() != '/') url.insert(0, "/");
  const std::string_view index = files_.find("index.html")->second;

  if (url.ends_with("/index.html")) {
    redirect(request, writer, url.substr(0, url.size() - std::string_view("index.html").size()));
    return;
  }

  // Brings the path into the form of the table keys, with no slash at either end: "/assets/"
  // becomes "assets", and trailingSlash remembers the difference.
  std::string name = url.substr(1);
  bool trailingSlash = !name.empty() && name.back() == '/';
  if (trailingSlash) name.pop_back();

  if (name.empty() || directories_.contains(name)) {
    // A directory: never listed; its index falls back to the root index.html.
    if (!trailingSlash && !name.empty()) {
      redirect(request, writer, url + "/");
      return;
    }
    serveFile(request, writer, "index.html", index);
    return;
  }

  auto it = files_.find(name);
  if (it == files_.end()) {
    serveFile(request, writer, "index.html", index);
    return;
  }
  // A file has no trailing slash in its address, so "/app.js/" is sent on to "/app.js".
  if (trailingSlash) {
    redirect(request, writer, url.substr(0, url.size() - 1));
    return;
  }
  serveFile(request, writer, it->first, it->second);
}

// The type follows the served file's name, not the URL, so a client-side route that falls back to
// index.html still arrives as HTML.
void StaticClient::serveFile(Request&, ResponseWriter& writer, std::string_view name, std::string_view data) const {
  writer.header().set("Content-Type", contentTypeFor(name));
  writer.header().set("Accept-Ranges", "bytes");
  writer.writeHeader(200);
  writer.write(data);
}

}  // namespace tessaly::http
