/*
 * Decodes the parts of a request that arrive as raw text: path segments, query pairs and cookies.
 * The query is parsed on first use and kept, and the three query accessors share that result,
 * while cookies are searched afresh on each call. Lookups return the first match. Malformed
 * escapes are treated differently: a path keeps them as written, a query pair is dropped.
 */
#include "http/request.hpp"

namespace tessaly::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decodePathSegment(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Two characters must follow the percent sign. "%41" becomes 4 * 16 + 1 = 65, "A", while "%4"
    // and "%zz" are copied unchanged. The output is not decoded again, so "%2541" gives "%41".
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hexValue(raw[i + 1]);
      int lo = hexValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += raw[i];
  }
  return out;
}

std::optional<std::string> decodeQueryComponent(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Plus means a space only in a query, so a literal plus has to arrive as "%2B".
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hexValue(raw[i + 1]);
      int lo = hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Request::param(std::string_view name) const {
  for (const auto& [k, v] : pathParams) {
    if (k == name) return v;
  }
  return {};
}

// Mirrors the usual form parsing: pairs split on "&", a pair with a malformed
// escape is dropped, a key without "=" has the empty value.
void Request::parseQuery() const {
  if (queryParsed_) return;
  // Set before parsing, so an empty query is not parsed again; changes to rawQuery after this have
  // no effect.
  queryParsed_ = true;
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // A pair containing a raw semicolon is dropped whole, not split there.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates, so "a=b=c" gives the key "a" and the value "b=c".
    size_t eq = pair.find('=');
    auto key = decodeQueryComponent(pair.substr(0, eq));
    auto value = decodeQueryComponent(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    queryValues_.emplace_back(std::move(*key), std::move(*value));
  }
}

std::string Request::query(std::string_view name) const {
  parseQuery();
  for (const auto& [k, v] : queryValues_) {
    if (k == name) return v;
  }
  // An absent name and an empty value look the same here; hasQuery tells them apart.
  return {};
}

const std::vector<std::pair<std::string, std::string>>& Request::queryParams() const {
  parseQuery();
  return queryValues_;
}

bool Request::hasQuery(std::string_view name) const {
  parseQuery();
  for (const auto& [k, v] : queryValues_) {
    if (k == name) return true;
  }
  return false;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // Cookies may be spread over several header fields, so all of them are searched in order.
  for (const auto& [field, value] : headers.fields()) {
    if (!equalsIgnoreCase(field, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      // Unlike the header's name, the cookie's name is compared with letter case.
      if (part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      // One pair of surrounding quotes is removed; the value is otherwise returned without
      // decoding.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace tessaly::http
