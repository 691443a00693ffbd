/*
 * Wraps text in a quote character and doubles that character inside, so SQL reads it all as one
 * token: a"b becomes "a""b" as an identifier.
 */
#include "service/sqlite/quote.hpp"

namespace tessaly::sqlite {
namespace {

std::string quoteWith(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

}  // namespace

std::string quoteIdent(std::string_view name) { return quoteWith(name, '"'); }
std::string quoteLiteral(std::string_view text) { return quoteWith(text, '\''); }

}  // namespace tessaly::sqlite
