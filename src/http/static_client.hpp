// The embedded web client, served as a single-page application.
//
// Files come from the "dist" sub-tree of the embedded files. A name that
// does not exist opens "index.html" instead, so client-side routes load the
// client. Hashed asset names are cacheable for a year; everything else must
// be revalidated, so a new build's entry page is seen at once.
#pragma once

#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/embedded_files.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "util/error.hpp"

namespace tessaly::http {

class StaticClient {
 public:
  // Fails when the files hold no "dist" sub-tree with an "index.html".
  static Result<StaticClient> create(const std::vector<EmbeddedFile>& files);

  // Serves the request with the cache policy applied (the CacheControlHandler
  // around the file server).
  void serve(Request& request, ResponseWriter& writer) const;

  // The Cache-Control value for a request path.
  std::string_view cacheControlFor(std::string_view path) const;

 private:
  StaticClient() = default;
  void serveFiles(Request& request, ResponseWriter& writer) const;
  void serveFile(Request& request, ResponseWriter& writer, std::string_view name, std::string_view data) const;

  std::map<std::string, std::string_view, std::less<>> files_;  // name below dist/ -> bytes
  std::set<std::string, std::less<>> directories_;              // names below dist/ that hold files
  std::regex hashedAsset_;
};

// The content type for a file name, by its extension.
std::string_view contentTypeFor(std::string_view name);

}  // namespace tessaly::http
