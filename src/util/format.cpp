/*
 * Copies the format character by character and puts the next argument, already rendered to text by
 * the caller, in place of each placeholder.
 */
#include "util/format.hpp"

namespace tessaly::detail {

void formatInto(std::string& out, std::string_view fmt, const std::string* args, size_t count) {
  out.reserve(fmt.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[i + 1];
    if (verb == 's' || verb == 'd' || verb == 'v' || verb == 'w') {
      if (next < count) out += args[next];
      ++next;
      ++i;
    } else if (verb == '%') {
      out += '%';
      ++i;
    } else {
      // Only the % is written here; the next turn copies the character after it, so "%x" stays
      // "%x".
      out += c;
    }
  }
}

}  // namespace tessaly::detail
