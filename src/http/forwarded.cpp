/*
 * Reads the original scheme from proxy headers, letting a non-empty X-Forwarded-Proto decide
 * before Forwarded is looked at. The result is not limited to known schemes, so callers must check
 * it.
 */
#include "http/forwarded.hpp"

#include "util/text.hpp"

namespace tessaly::http {
namespace {

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string forwardedProto(const Request& request) {
  std::string_view proto = request.headers.get("X-Forwarded-Proto");
  // "HTTPS, http" gives "https": the text is cut at the first comma, then trimmed and lowered.
  if (!proto.empty()) return asciiLower(trimBlanks(proto.substr(0, proto.find(','))));
  std::string_view forwarded = request.headers.get("Forwarded");
  forwarded = forwarded.substr(0, forwarded.find(','));
  while (!forwarded.empty()) {
    size_t semi = forwarded.find(';');
    std::string_view pair = trimBlanks(forwarded.substr(0, semi));
    forwarded = semi == std::string_view::npos ? std::string_view() : forwarded.substr(semi + 1);
    // More than six characters means a bare "proto=" is passed over and the search goes on.
    if (pair.size() > 6 && equalsIgnoreCase(pair.substr(0, 6), "proto=")) {
      std::string_view value = pair.substr(6);
      if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
      return asciiLower(value);
    }
  }
  return "";
}

}  // namespace tessaly::http
