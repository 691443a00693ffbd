// HTTP header fields: names compared without regard to letter case, several
// values per name kept in arrival order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace tessaly::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` with one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace tessaly::http
