/*
 * Keeps fields in one list that every lookup scans from the front, so the earliest match wins.
 */
#include "http/headers.hpp"

#include "util/text.hpp"

#include <algorithm>

namespace tessaly::http {

// The view points into the stored field and is good only until the fields change; has() tells an
// empty value from an absent one.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // Removal comes first, so the arguments must not view text held by this object.
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

}  // namespace tessaly::http
