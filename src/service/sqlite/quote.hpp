// Writing names into SQL text. Values never go this way: they are bound.
#pragma once

#include <string>
#include <string_view>

namespace tessaly::sqlite {

// An SQL identifier: a double quote, the name with every double quote
// doubled, a closing double quote. Every table, column and index name that
// reaches statement text goes through this.
std::string quoteIdent(std::string_view name);

// An SQL string literal: a single quote, the text with every single quote
// doubled, a closing single quote. Only for places where SQLite wants a name
// as a literal and cannot take a parameter, such as PRAGMA table_info('x').
std::string quoteLiteral(std::string_view text);

}  // namespace tessaly::sqlite
