// A tiny printf-like formatter for log lines and messages.
//
// Each %s, %d or %v in the format takes the next argument, rendered in its
// natural text form (an Error renders as its message). "%%" writes "%".
// Extra placeholders stay empty; extra arguments are ignored.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/error.hpp"

namespace tessaly {

namespace detail {
inline void appendArg(std::string& out, std::string_view v) { out += v; }
inline void appendArg(std::string& out, const std::string& v) { out += v; }
inline void appendArg(std::string& out, const char* v) { out += v; }
inline void appendArg(std::string& out, const Error& e) { out += e.message(); }
inline void appendArg(std::string& out, bool v) { out += v ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void appendArg(std::string& out, T v) {
  out += std::to_string(v);
}
inline void appendArg(std::string& out, char c) { out += c; }

void formatInto(std::string& out, std::string_view fmt, const std::string* args, size_t count);
}  // namespace detail

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::string rendered[sizeof...(Args) + 1];
  size_t i = 0;
  ((detail::appendArg(rendered[i++], args)), ...);
  std::string out;
  detail::formatInto(out, fmt, rendered, sizeof...(Args));
  return out;
}

}  // namespace tessaly
