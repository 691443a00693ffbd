/*
 * Reads SQL text without a full parser. A small tokenizer steps over strings, quoted names and
 * comments as units, so a comma, parenthesis or keyword inside them is not mistaken for structure.
 * The readers walk it by passing each token's end as the next start, and track parenthesis depth
 * where nesting matters. User expressions are then also prepared by SQLite on an in-memory
 * database, while stored CREATE TABLE text is split into elements, from which column names and
 * CHECK lists are read.
 */
#include "service/schema/schema_text.hpp"

#include <cctype>

#include "service/sqlite/connection.hpp"
#include "service/sqlite/quote.hpp"

namespace tessaly {
namespace {

// Unclosed marks a quote that runs to the end of the text. Punct is a single byte, so an operator
// such as || arrives as two tokens.
enum class TokenKind { Word, QuotedName, String, Comment, Punct, Unclosed };

// Offsets into the scanned text rather than a copy, so a token only has meaning together with the
// same string_view it came from.
struct Token {
  TokenKind kind;
  size_t begin;
  size_t end;  // one past the last byte
};

// Bytes with the high bit set count as word bytes, which keeps a UTF-8 name in one token.
bool wordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || (c & 0x80); }

// The next token of `s` at or after `pos` (blanks skipped); nothing at the end.
std::optional<Token> nextToken(std::string_view s, size_t pos) {
  while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
  if (pos >= s.size()) return std::nullopt;
  char c = s[pos];
  auto closedBy = [&](char close, TokenKind kind) -> Token {
    for (size_t i = pos + 1; i < s.size(); ++i) {
      if (s[i] != close) continue;
      // A doubled quote stands for one inside quotes ('' and ""), not inside [ ].
      if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
        ++i;
        continue;
      }
      return {kind, pos, i + 1};
    }
    return {TokenKind::Unclosed, pos, s.size()};
  };
  if (c == '\'') return closedBy('\'', TokenKind::String);
  if (c == '"') return closedBy('"', TokenKind::QuotedName);
  if (c == '`') return closedBy('`', TokenKind::QuotedName);
  if (c == '[') return closedBy(']', TokenKind::QuotedName);
  if (c == '-' && pos + 1 < s.size() && s[pos + 1] == '-') {
    size_t end = s.find('\n', pos);
    return Token{TokenKind::Comment, pos, end == std::string_view::npos ? s.size() : end};
  }
  if (c == '/' && pos + 1 < s.size() && s[pos + 1] == '*') {
    // A block comment without its end runs to the end of the text and is still a Comment, not
    // Unclosed.
    size_t end = s.find("*/", pos + 2);
    return Token{TokenKind::Comment, pos, end == std::string_view::npos ? s.size() : end + 2};
  }
  if (wordByte(c)) {
    size_t end = pos;
    while (end < s.size() && wordByte(s[end])) ++end;
    return Token{TokenKind::Word, pos, end};
  }
  return Token{TokenKind::Punct, pos, pos + 1};
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A name as written, without its quotes.
std::string unquoted(std::string_view s, const Token& t) {
  std::string_view text = s.substr(t.begin, t.end - t.begin);
  if (t.kind != TokenKind::QuotedName || text.size() < 2) return std::string(text);
  char close = text.back();
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    out += text[i];
    // Skips the second of a doubled quote: "a""b" gives a"b. Brackets have no such escape.
    if (close != ']' && text[i] == close) ++i;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool isLiteral(std::string_view expr) {
  auto first = nextToken(expr, 0);
  if (!first) return false;
  // The string must be the only token: 'a' is a literal, 'a' || 'b' is not.
  if (first->kind == TokenKind::String) return !nextToken(expr, first->end);
  std::string_view text = expr;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  bool number = !text.empty();
  bool digit = false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) digit = true;
    else if (c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') number = false;
  }
  // After the optional sign the first character must be a digit, so -5 passes here, while .5 does
  // not and ends up in parentheses.
  if (number && digit && std::isdigit(static_cast<unsigned char>(text[0]))) return true;
  std::string word = upper(expr);
  return word == "NULL" || word == "TRUE" || word == "FALSE" || word == "CURRENT_TIME" || word == "CURRENT_DATE" ||
         word == "CURRENT_TIMESTAMP";
}

}  // namespace

// An empty type passes, since a column may have none.
Status checkTypeName(std::string_view type) {
  for (char c : type) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '_' || c == '(' || c == ')' || c == ',')) {
      return fail(ErrorKind::InvalidInput, "not a type name: " + std::string(type));
    }
  }
  int depth = 0;
  for (char c : type) {
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    // Checked at each step, because a final count alone would accept ")(", which balances but
    // closes a parenthesis it never opened.
    if (depth < 0) return fail(ErrorKind::InvalidInput, "not a type name: " + std::string(type));
  }
  if (depth != 0) return fail(ErrorKind::InvalidInput, "not a type name: " + std::string(type));
  return {};
}

// Two stages: the token walk refuses text that could break out of the parentheses put around it,
// then SQLite decides whether the rest is valid. The statement is only prepared, never stepped, so
// the expression is not evaluated.
Status checkExpression(std::string_view expr, std::string_view what, const std::vector<std::string>& columns) {
  auto refuse = [&](const std::string& why) {
    return fail(ErrorKind::InvalidInput, std::string(what) + " is not a single expression: " + why);
  };
  if (trim(expr).empty()) return refuse("it is empty");
  int depth = 0;
  for (auto t = nextToken(expr, 0); t; t = nextToken(expr, t->end)) {
    if (t->kind == TokenKind::Unclosed) return refuse("a quote is not closed");
    // A trailing -- would swallow whatever is placed after the expression, such as its closing
    // parenthesis.
    if (t->kind == TokenKind::Comment) return refuse("comments are not allowed");
    if (t->kind != TokenKind::Punct) continue;
    char c = expr[t->begin];
    if (c == ';') return refuse("';' is not allowed");
    if (c == '(') ++depth;
    // The engine alone would not catch this: "1) + (2" becomes SELECT (1) + (2), which prepares as
    // one column.
    if (c == ')' && --depth < 0) return refuse("a ')' closes more than was opened");
  }
  if (depth != 0) return refuse("a '(' is not closed");

  // The engine has the last word on whether it parses.
  auto scratch = sqlite::Connection::open(":memory:");
  if (!scratch) return fail(scratch.error());
  std::string from;
  if (!columns.empty()) {
    std::string create = "CREATE TABLE t (";
    // The columns are declared by name only, which is enough for the expression to resolve them.
    for (size_t i = 0; i < columns.size(); ++i) create += (i ? ", " : "") + sqlite::quoteIdent(columns[i]);
    create += ")";
    if (auto made = (*scratch)->execScript(create); !made) return fail(made.error());
    from = " FROM t";
  }
  std::string sql = "SELECT (" + std::string(expr) + ")" + from;
  size_t tail = 0;
  auto stmt = (*scratch)->prepare(sql, &tail);
  if (!stmt) return refuse(stmt.error().message());
  // `tail` must reach the end of the text, so nothing is left over after the first statement.
  if (stmt->empty() || tail != sql.size() || stmt->columnCount() != 1) return refuse("it does not parse as one");
  return {};
}

// SQLite takes a bare literal after DEFAULT but needs parentheses around other expressions: 5
// stays 5, while datetime('now') becomes (datetime('now')).
std::string defaultClause(std::string_view expr) {
  std::string_view text = trim(expr);
  if (isLiteral(text)) return std::string(text);
  return "(" + std::string(text) + ")";
}

// For CREATE TABLE t (a INTEGER, b DECIMAL(10, 2)) STRICT the head is "CREATE TABLE t (", the
// elements are "a INTEGER" and "b DECIMAL(10, 2)", and the tail is ") STRICT". The head and tail
// keep the parentheses, so joining the elements with commas between them gives a whole statement
// again.
Result<TableDefinition> splitTableDefinition(std::string_view sql) {
  TableDefinition def;
  int depth = 0;
  size_t open = std::string_view::npos, elementStart = 0;
  for (auto t = nextToken(sql, 0); t; t = nextToken(sql, t->end)) {
    if (t->kind == TokenKind::Unclosed) return fail(ErrorKind::InvalidInput, "the CREATE TABLE text is not closed");
    // Only a bare AS before the column list counts. Inside the list the word is ordinary, as in
    // GENERATED ALWAYS AS or CAST(x AS TEXT).
    if (t->kind == TokenKind::Word && depth == 0 && open == std::string_view::npos &&
        upper(sql.substr(t->begin, t->end - t->begin)) == "AS") {
      return fail(ErrorKind::InvalidInput, "the table was made from a query and has no column list");
    }
    if (t->kind != TokenKind::Punct) continue;
    char c = sql[t->begin];
    if (c == '(') {
      if (depth == 0 && open == std::string_view::npos) {
        open = t->begin;
        elementStart = t->end;
      }
      ++depth;
    } else if (c == ')') {
      // The last element has no comma after it, so it is added when the list closes.
      if (--depth == 0 && open != std::string_view::npos) {
        def.elements.emplace_back(trim(sql.substr(elementStart, t->begin - elementStart)));
        def.head = std::string(sql.substr(0, open + 1));
        def.tail = std::string(sql.substr(t->begin));
        return def;
      }
    } else if (c == ',' && depth == 1) {
      def.elements.emplace_back(trim(sql.substr(elementStart, t->begin - elementStart)));
      elementStart = t->end;
    }
  }
  return fail(ErrorKind::InvalidInput, "the CREATE TABLE text has no column list");
}

std::optional<std::string> elementColumnName(std::string_view element) {
  auto first = nextToken(element, 0);
  if (!first) return std::nullopt;
  if (first->kind == TokenKind::Word) {
    std::string word = upper(element.substr(first->begin, first->end - first->begin));
    // Only bare words are compared with the keywords, so a column quoted as "check" is still
    // recognised as a column.
    if (word == "CONSTRAINT" || word == "PRIMARY" || word == "UNIQUE" || word == "CHECK" || word == "FOREIGN") {
      return std::nullopt;
    }
  } else if (first->kind != TokenKind::QuotedName && first->kind != TokenKind::String) {
    return std::nullopt;
  }
  // SQLite also accepts a single-quoted string where a column name is expected, so it is unquoted
  // like any other quoted name.
  if (first->kind == TokenKind::String) {
    Token asName{TokenKind::QuotedName, first->begin, first->end};
    return unquoted(element, asName);
  }
  return unquoted(element, *first);
}

namespace {

// 'it''s' -> it's
std::string stringValue(std::string_view s, const Token& t) {
  std::string out;
  for (size_t i = t.begin + 1; i + 1 < t.end; ++i) {
    out += s[i];
    if (s[i] == '\'') ++i;
  }
  return out;
}

// "<name> IN (<literal>, ...)" and nothing else, starting at token `t`
// (just inside the CHECK's parenthesis); the closing parenthesis of the CHECK must follow.
std::optional<ColumnChoices> inList(std::string_view s, std::optional<Token> t) {
  // Any token that does not fit the pattern gives up the whole list, because a partial one would
  // misstate what the constraint allows.
  if (!t || (t->kind != TokenKind::Word && t->kind != TokenKind::QuotedName)) return std::nullopt;
  ColumnChoices out{unquoted(s, *t), {}};
  t = nextToken(s, t->end);
  if (!t || t->kind != TokenKind::Word || upper(s.substr(t->begin, t->end - t->begin)) != "IN") return std::nullopt;
  t = nextToken(s, t->end);
  if (!t || s[t->begin] != '(') return std::nullopt;
  for (;;) {
    t = nextToken(s, t->end);
    if (!t) return std::nullopt;
    std::string sign;
    if (t->kind == TokenKind::Punct && (s[t->begin] == '-' || s[t->begin] == '+')) {
      // A minus is kept and a plus dropped: -1 is listed as "-1", +1 as "1".
      sign = s[t->begin] == '-' ? "-" : "";
      t = nextToken(s, t->end);
      if (!t || t->kind != TokenKind::Word || !std::isdigit(static_cast<unsigned char>(s[t->begin]))) {
        return std::nullopt;
      }
    }
    if (t->kind == TokenKind::String) {
      out.values.push_back(stringValue(s, *t));
    } else if (t->kind == TokenKind::Word && std::isdigit(static_cast<unsigned char>(s[t->begin]))) {
      std::string number = sign + std::string(s.substr(t->begin, t->end - t->begin));
      // "1.5" is three tokens here: the word, the dot, the word.
      if (auto dot = nextToken(s, t->end); dot && s[dot->begin] == '.' && dot->end == dot->begin + 1) {
        auto fraction = nextToken(s, dot->end);
        if (!fraction || fraction->begin != dot->end) return std::nullopt;
        number += "." + std::string(s.substr(fraction->begin, fraction->end - fraction->begin));
        t = fraction;
      }
      out.values.push_back(number);
    } else {
      // NULL, a column name, a nested expression or an empty list ends here.
      return std::nullopt;
    }
    t = nextToken(s, t->end);
    if (!t || t->kind != TokenKind::Punct) return std::nullopt;
    if (s[t->begin] == ')') break;
    if (s[t->begin] != ',') return std::nullopt;
  }
  t = nextToken(s, t->end);
  // Rejects a longer condition such as a IN ('x') OR b > 1, where the listed values are not the
  // only ones allowed.
  if (!t || s[t->begin] != ')') return std::nullopt;
  return out;
}

}  // namespace

std::vector<ColumnChoices> listedChoices(std::string_view createSql) {
  std::vector<ColumnChoices> out;
  auto def = splitTableDefinition(createSql);
  // Text that cannot be split gives no choices rather than an error.
  if (!def) return out;
  for (const auto& element : def->elements) {
    auto column = elementColumnName(element);
    std::string_view e = element;
    for (auto t = nextToken(e, 0); t; t = nextToken(e, t->end)) {
      if (t->kind != TokenKind::Word || upper(e.substr(t->begin, t->end - t->begin)) != "CHECK") continue;
      auto open = nextToken(e, t->end);
      if (!open || e[open->begin] != '(') continue;
      auto found = inList(e, nextToken(e, open->end));
      // A column's own CHECK counts only for that column.
      if (found && (!column || upper(found->column) == upper(*column))) out.push_back(std::move(*found));
    }
  }
  return out;
}

bool mentionsIdentifier(std::string_view text, std::string_view name) {
  std::string wanted = upper(name);
  for (auto t = nextToken(text, 0); t; t = nextToken(text, t->end)) {
    // Comments are passed over along with strings. Whole tokens are compared, so "id" is not found
    // in "user_id".
    if (t->kind != TokenKind::Word && t->kind != TokenKind::QuotedName) continue;
    if (upper(unquoted(text, *t)) == wanted) return true;
  }
  return false;
}

}  // namespace tessaly
