/*
 * Reads an uploaded CSV, JSON or line-by-line JSON file and writes its records into one table.
 * Bytes go from TextSource, which hands out blocks of UTF-8, to a RecordReader, which cuts them
 * into records of text fields, and from there into the preview or the INSERT loop. detectDialect()
 * guesses the format, previewImport() derives column names and types from the first kInferRows
 * records, and runImport() reads the file again from its start in one transaction. JSON field
 * numbers depend on the key order the preview finds, so runImport() repeats the preview before
 * using the mapping.
 */
#include "service/import/importer.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "service/schema/schema_text.hpp"
#include "service/sqlite/quote.hpp"

namespace tessaly {
namespace {

// Blocks of 1 MiB bound what is read at a time; they end anywhere, so the readers keep their state
// across them.
constexpr size_t kBlockBytes = 1 << 20;
constexpr int64_t kProgressRows = 50'000;

Error inputError(int64_t line, const std::string& message) {
  return Error(ErrorKind::InvalidInput, "line " + std::to_string(line) + ": " + message);
}

// The file's bytes as UTF-8 blocks: the BOM skipped, GBK converted.
class TextSource {
 public:
  ~TextSource() {
    if (fd_ >= 0) ::close(fd_);
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }

  Status open(const std::string& path, const std::string& encoding) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(ErrorKind::NotFound, "the uploaded file is gone");
    struct stat st{};
    // The size serves progress reports; if fstat() fails it stays 0 and reading goes on.
    if (::fstat(fd_, &st) == 0) total_ = st.st_size;
    if (encoding == "gbk") {
      // GB18030 is a superset of GBK, so one converter reads both.
      cd_ = iconv_open("UTF-8", "GB18030");
      if (cd_ == reinterpret_cast<iconv_t>(-1)) return fail(ErrorKind::Internal, "no GBK converter");
    } else if (encoding != "utf-8") {
      return fail(ErrorKind::InvalidInput, "unknown encoding: " + encoding);
    }
    raw_.resize(kBlockBytes);
    return {};
  }

  // The next block; empty at the end.
  Result<std::string_view> next() {
    // The view returned points into raw_ or out_ and holds until the next call, which overwrites
    // those buffers.
    for (;;) {
      ssize_t n = ::read(fd_, raw_.data() + pending_, raw_.size() - pending_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(ErrorKind::Internal, std::string("read the uploaded file: ") + std::strerror(errno));
      read_ += n;
      // The block is what the last conversion left over, at the front of raw_, followed by the
      // bytes just read.
      size_t have = pending_ + static_cast<size_t>(n);
      pending_ = 0;
      std::string_view block(raw_.data(), have);
      if (first_) {
        first_ = false;
        if (block.starts_with("\xEF\xBB\xBF")) block.remove_prefix(3);
      }
      // UTF-8 input is passed on as read, so a character may be split between two blocks; the
      // readers look for ASCII bytes, which never occur inside a multi-byte UTF-8 character.
      if (cd_ == reinterpret_cast<iconv_t>(-1)) return block;
      if (have == 0) return std::string_view{};
      // Convert; an incomplete sequence at the end waits for the next block.
      out_.resize(block.size() * 2 + 16);
      char* in = const_cast<char*>(block.data());
      size_t inLeft = block.size();
      // A two-byte GBK character takes at most three bytes in UTF-8, so twice the input plus 16
      // bytes is always room enough.
      char* out = out_.data();
      size_t outLeft = out_.size();
      if (iconv(cd_, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) {
        // EINVAL means that the input stops inside a character. In the middle of the file the next
        // read completes it; after a read of 0 bytes nothing more comes, so it is an error.
        if (errno == EILSEQ || (errno == EINVAL && n == 0)) {
          // Unconverted bytes are subtracted to find the place: with 1000 bytes read and 40 left
          // over, the message names byte 960.
          return fail(ErrorKind::InvalidInput, "the file is not valid GBK text near byte " +
                                                   std::to_string(read_ - static_cast<int64_t>(inLeft)));
        }
      }
      std::memmove(raw_.data(), in, inLeft);
      pending_ = inLeft;
      size_t produced = out_.size() - outLeft;
      // A short read may hold nothing but the start of a character. Returning an empty view then
      // would be taken for the end of the file, so it reads on.
      if (produced == 0 && n != 0) continue;
      return std::string_view(out_.data(), produced);
    }
  }

  int64_t bytesRead() const { return read_; }
  int64_t bytesTotal() const { return total_; }

 private:
  int fd_ = -1;
  // The value iconv_open() returns on failure stands for "no converter"; next() tests it to decide
  // whether to convert.
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
  std::string raw_, out_;
  size_t pending_ = 0;
  bool first_ = true;
  int64_t read_ = 0, total_ = 0;
};

// One record: its fields, which of them are NULL (JSON null or missing), and
// the line it starts on.
struct Record {
  std::vector<std::string> fields;
  // One flag per field, kept at the same length as fields; a flagged field has empty text.
  std::vector<char> nulls;
  int64_t line = 0;
};

// next() refills the caller's Record and returns true, or false at the end of the file; malformed
// input is an error that names its line.
class RecordReader {
 public:
  virtual ~RecordReader() = default;
  virtual Result<bool> next(Record& record) = 0;
  virtual int64_t bytesRead() const = 0;
  virtual int64_t bytesTotal() const = 0;
};

class CsvReader : public RecordReader {
 public:
  CsvReader(std::unique_ptr<TextSource> source, char delimiter, char quote)
      : source_(std::move(source)), delimiter_(delimiter), quote_(quote) {}

  // A state machine over single bytes. Its state is local, since a record begins at the start of a
  // field, while the place in the block, the line number and a possibly awaited LF carry over to
  // the next call.
  Result<bool> next(Record& record) override {
    size_t count = 0;
    // Strings left from the previous record are reused, so their memory is not allocated again for
    // each row; that is why a field is cleared before it is filled.
    auto field = [&]() -> std::string& {
      if (record.fields.size() <= count) record.fields.emplace_back();
      return record.fields[count];
    };
    enum State { FieldStart, Unquoted, Quoted, AfterQuote } state = FieldStart;
    bool content = false;
    record.line = line_;
    field().clear();
    auto endField = [&] {
      ++count;
      field().clear();
    };
    for (;;) {
      if (pos_ == block_.size()) {
        auto block = source_->next();
        if (!block) return fail(block.error());
        block_ = *block;
        pos_ = 0;
        if (block_.empty()) {
          // The starting line is named because the closing quote is missed only at the end of the
          // file, which may be far below.
          if (state == Quoted) return fail(inputError(record.line, "a quoted field is never closed"));
          // A last line without a line break still forms a record; without any content there is
          // nothing left to return.
          if (!content) return false;
          ++count;
          break;
        }
      }
      char c = block_[pos_++];
      // The CR has already ended the line. Its LF may come in the next block or the next call, so
      // the flag is a member.
      if (skipLF_) {
        skipLF_ = false;
        if (c == '\n') continue;
      }
      if (state == Quoted) {
        if (c == quote_ && quote_ != '\0') state = AfterQuote;
        else {
          if (c == '\n' || (c == '\r' && (pos_ == block_.size() || block_[pos_] != '\n'))) ++line_;
          field().push_back(c);
        }
        continue;
      }
      if (c == '\r' || c == '\n') {
        if (c == '\r') skipLF_ = true;
        ++line_;
        // Skipping blank lines moves the start of the record down, so that later messages name the
        // line where its text begins.
        if (!content && state == FieldStart && count == 0) {
          record.line = line_;
          continue;  // a blank line
        }
        ++count;
        break;
      }
      content = true;
      // This test comes after the one for quoted text, so a delimiter between quotes stays part of
      // the field, and before the one for AfterQuote, where a delimiter properly ends the field.
      if (c == delimiter_) {
        endField();
        state = FieldStart;
        continue;
      }
      if (state == AfterQuote) {
        // A doubled quote stands for one: "a""b" leaves the quoted state at the second quote,
        // returns to it at the third and yields a"b.
        if (c == quote_) {
          field().push_back(c);
          state = Quoted;
          continue;
        }
        return fail(inputError(record.line, std::string("unexpected character after a closing quote")));
      }
      // A quote opens a quoted field only as its first character; in 5" pipe it is ordinary text.
      // A quote setting of '\0' turns quoting off.
      if (state == FieldStart && c == quote_ && quote_ != '\0') {
        state = Quoted;
        continue;
      }
      state = Unquoted;
      field().push_back(c);
    }
    // Cuts off fields left over from a longer record before this one.
    record.fields.resize(count);
    record.nulls.assign(count, 0);
    return true;
  }

  int64_t bytesRead() const override { return source_->bytesRead(); }
  int64_t bytesTotal() const override { return source_->bytesTotal(); }

 private:
  std::unique_ptr<TextSource> source_;
  char delimiter_, quote_;
  std::string_view block_;
  size_t pos_ = 0;
  bool skipLF_ = false;
  int64_t line_ = 1;
};

// JSON records: the objects of one top-level array, or one object a line.
// Fields follow `keys`; with `growKeys` a key not seen before becomes a new
// column, otherwise it is ignored.
class JsonReader : public RecordReader {
 public:
  JsonReader(std::unique_ptr<TextSource> source, bool array, std::vector<std::string> keys, bool growKeys)
      : source_(std::move(source)), array_(array), keys_(std::move(keys)), growKeys_(growKeys) {
    // index_ maps each key to its position in keys_, and the two have to be extended together.
    for (size_t i = 0; i < keys_.size(); ++i) index_[keys_[i]] = i;
  }

  const std::vector<std::string>& keys() const { return keys_; }

  // Finds where an object ends by counting brackets, then leaves the real parsing to Boost.JSON.
  // One object is held in memory at a time, however long the file is. Without the enclosing array
  // an object may also span several lines.
  Result<bool> next(Record& record) override {
    // Collect the text of the next top-level object.
    text_.clear();
    int depth = 0;
    bool inString = false, escaped = false;
    int64_t startLine = 0, startColumn = 0;
    for (;;) {
      if (pos_ == block_.size()) {
        auto block = source_->next();
        if (!block) return fail(block.error());
        block_ = *block;
        pos_ = 0;
        if (block_.empty()) {
          if (depth > 0) return fail(inputError(startLine, "the file ends inside an object"));
          if (array_ && !closed_) return fail(inputError(line_, "the array is never closed"));
          return false;
        }
      }
      char c = block_[pos_++];
      if (c == '\n') {
        ++line_;
        column_ = 0;
      } else {
        ++column_;
      }
      if (depth == 0) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (array_ && !opened_) {
          if (c != '[') return fail(jsonError(line_, column_, "expected '[' at the start"));
          opened_ = true;
          continue;
        }
        if (array_ && closed_) return fail(jsonError(line_, column_, "text after the end of the array"));
        // afterObject_ makes the comma count: it is accepted only after an object, and a second
        // object without a comma between is refused below.
        if (array_ && c == ',' && afterObject_) {
          afterObject_ = false;
          continue;
        }
        if (array_ && c == ']') {
          closed_ = true;
          continue;
        }
        if (c != '{' || (array_ && afterObject_)) return fail(jsonError(line_, column_, "expected an object"));
        depth = 1;
        startLine = line_;
        startColumn = column_;
        text_.push_back(c);
        continue;
      }
      text_.push_back(c);
      // Brackets inside a string must not change the depth, and an escaped quote must not end the
      // string, as in {"a":"}\""}.
      if (inString) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') inString = false;
        continue;
      }
      if (c == '"') inString = true;
      else if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        // Both kinds of closing bracket lower the depth alike; text such as {"a":1] gets through
        // here and is refused by the parser.
        if (--depth == 0) break;
      }
    }
    afterObject_ = true;
    boost::system::error_code ec;
    auto value = boost::json::parse(text_, ec);
    if (ec || !value.is_object()) {
      return fail(jsonError(startLine, startColumn, "not a valid JSON object: " + ec.message()));
    }
    record.line = startLine;
    record.fields.assign(keys_.size(), std::string());
    // Each field starts as NULL, so a key that this object lacks stays NULL.
    record.nulls.assign(keys_.size(), 1);
    for (const auto& member : value.get_object()) {
      std::string key(member.key());
      auto it = index_.find(key);
      if (it == index_.end()) {
        if (!growKeys_) continue;
        // The new key takes the next free position, and this record grows by one field to match.
        // Records returned earlier keep their shorter length, which previewImport() evens out.
        it = index_.emplace(key, keys_.size()).first;
        keys_.push_back(key);
        record.fields.emplace_back();
        record.nulls.push_back(1);
      }
      const auto& v = member.value();
      if (v.is_null()) continue;
      record.nulls[it->second] = 0;
      // Fields are text whatever their JSON type: true becomes 1, a number keeps its JSON form,
      // and a nested value such as [1,2] is stored as its JSON text.
      if (v.is_string()) record.fields[it->second] = std::string(v.get_string());
      else if (v.is_bool()) record.fields[it->second] = v.get_bool() ? "1" : "0";
      else record.fields[it->second] = boost::json::serialize(v);
    }
    return true;
  }

  int64_t bytesRead() const override { return source_->bytesRead(); }
  int64_t bytesTotal() const override { return source_->bytesTotal(); }

 private:
  static Error jsonError(int64_t line, int64_t column, const std::string& message) {
    return Error(ErrorKind::InvalidInput,
                 "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message);
  }

  std::unique_ptr<TextSource> source_;
  bool array_;
  std::vector<std::string> keys_;
  bool growKeys_;
  std::unordered_map<std::string, size_t> index_;
  std::string_view block_;
  size_t pos_ = 0;
  std::string text_;
  int64_t line_ = 1, column_ = 0;
  bool opened_ = false, closed_ = false, afterObject_ = false;
};

// Each call reads the file from its beginning with a source of its own. The keys and growKeys
// matter to JSON alone.
Result<std::unique_ptr<RecordReader>> openReader(const std::string& path, const ImportDialect& dialect,
                                                 std::vector<std::string> keys = {}, bool growKeys = true) {
  auto source = std::make_unique<TextSource>();
  if (auto opened = source->open(path, dialect.encoding); !opened) return fail(opened.error());
  if (dialect.format == "csv") {
    // A line break as delimiter could never be told from the end of a record, nor a delimiter
    // equal to the quote from a quote.
    if (dialect.delimiter == '\0' || dialect.delimiter == '\r' || dialect.delimiter == '\n' ||
        dialect.delimiter == dialect.quote) {
      return fail(ErrorKind::InvalidInput, "the delimiter must be one character other than the quote");
    }
    return std::unique_ptr<RecordReader>(new CsvReader(std::move(source), dialect.delimiter, dialect.quote));
  }
  if (dialect.format == "json" || dialect.format == "ndjson") {
    return std::unique_ptr<RecordReader>(
        new JsonReader(std::move(source), dialect.format == "json", std::move(keys), growKeys));
  }
  return fail(ErrorKind::InvalidInput, "unknown format: " + dialect.format);
}

bool isInteger(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  // Text with a leading zero, such as 007, is not counted as a whole number, since storing it as
  // one would lose the zeros.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int64_t v;
  // std::from_chars() does not accept a plus sign, so it is skipped. A value beyond 64 bits fails
  // here: 9223372036854775808 is one too many and ends up as REAL in inferType().
  auto [ptr, ec] = std::from_chars(s.data() + (s[0] == '+'), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool isReal(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  std::string text(s);
  // As with whole numbers, 007 is refused, while 0.5 and 0e3 pass.
  if (text[0] == '0' && text.size() > 1 && text[1] != '.' && text[1] != 'e' && text[1] != 'E') return false;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The whole text has to be consumed, and 1e999, which overflows to infinity, is not accepted.
  // The check below removes the hexadecimal and "nan" or "inf" forms that strtod() also reads.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         text.find_first_of("xXnN") == std::string::npos;
}

// Checks lead bytes and the continuation bytes after them, which is enough to tell GBK from UTF-8
// in most text. The GBK pair D6 D0 fails: D6 announces two bytes, but D0 is not a continuation
// byte.
bool validUtf8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0) return false;
    // A sample may stop inside a character: the bytes E4 B8 at its end announce three bytes, have
    // two and are accepted.
    if (i + n > s.size()) return s.size() - i < 4;  // cut at the end of the sample
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Follows the substrings by which SQLite gives a declared type a numeric affinity, so
// DECIMAL(10,2) matches and VARCHAR(20) does not.
bool numericType(std::string_view declared) {
  std::string t(declared);
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t.find("INT") != std::string::npos || t.find("REAL") != std::string::npos ||
         t.find("FLOA") != std::string::npos || t.find("DOUB") != std::string::npos ||
         t.find("NUM") != std::string::npos || t.find("DEC") != std::string::npos;
}

Result<bool> stepImportStatement(sqlite::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  return stmt->step();
}

// Whether a column of numeric affinity would store `s` as a number: text the
// engine reads as a whole number or real, blanks around it allowed.
bool storedAsNumber(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // Unlike isInteger() and isReal(), this accepts 007, because a numeric column would indeed store
  // it as 7.
  if (s.empty() || s.size() > 64) return false;
  if (s.find_first_of("xXnNiI") != std::string_view::npos) return false;  // hex, inf, nan
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(v) &&
         std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Narrows from INTEGER to REAL to TEXT as values fail the tests. Empty values say nothing, so 1,
// 2.5 and an empty one give REAL, and a column of empty values alone gives TEXT. Values already
// passed as whole numbers are reals too and need no second look.
std::string inferType(const std::vector<std::string_view>& values) {
  bool any = false, allInt = true, allReal = true;
  for (auto v : values) {
    if (v.empty()) continue;
    any = true;
    if (allInt && !isInteger(v)) allInt = false;
    if (!allInt && allReal && !isReal(v)) allReal = false;
    if (!allReal) break;
  }
  if (!any) return "TEXT";
  if (allInt) return "INTEGER";
  if (allReal) return "REAL";
  return "TEXT";
}

Result<ImportDialect> detectDialect(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::NotFound, "the uploaded file is gone");
  std::string sample(64 * 1024, '\0');
  ssize_t n = ::read(fd, sample.data(), sample.size());
  ::close(fd);
  sample.resize(n > 0 ? static_cast<size_t>(n) : 0);
  ImportDialect dialect;
  std::string_view text = sample;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // UTF-8 is tried first because its byte patterns are strict; GBK is considered only once they
  // fail.
  if (!validUtf8Prefix(text)) {
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) return fail(ErrorKind::Internal, "no GBK converter");
    std::string out(text.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size(), outLeft = out.size();
    char* o = out.data();
    size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
    // iconv_close() may change errno, so it is saved first.
    int err = errno;
    iconv_close(cd);
    // EINVAL is accepted, as the sample may end in the middle of a character.
    if (rc == static_cast<size_t>(-1) && err != EINVAL) {
      return fail(ErrorKind::InvalidInput, "the file is neither UTF-8 nor GBK text");
    }
    dialect.encoding = "gbk";
    // The assignment replaces the memory that text pointed into, so text is set again right after.
    sample = out.substr(0, out.size() - outLeft);
    text = sample;
  }
  size_t first = text.find_first_not_of(" \t\r\n");
  // The first character that is not blank decides: '[' means one array, '{' one object after
  // another, and anything else is taken as CSV.
  if (first != std::string_view::npos && (text[first] == '[' || text[first] == '{')) {
    dialect.format = text[first] == '[' ? "json" : "ndjson";
    return dialect;
  }
  // The delimiter: the candidate found most often, the same number of times
  // on each of the first lines (outside quotes).
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size() && lines.size() < 20;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;  // the last line may be cut
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // With no line break in the sample, what there is counts as the one line.
  if (lines.empty() && !text.empty()) lines.push_back(text);
  int best = 0;
  for (char candidate : {',', '\t', ';', '|'}) {
    int common = -1;
    bool steady = true;
    for (auto line : lines) {
      int count = 0;
      bool quoted = false;
      for (char c : line) {
        if (c == '"') quoted = !quoted;
        else if (c == candidate && !quoted) ++count;
      }
      if (common < 0) common = count;
      else if (count != common) steady = false;
    }
    // A steady count weighs double. For the lines "a;b,c" and "d;e,f,g" the semicolon occurs once
    // in each and scores 2, while the comma occurs once and then twice and scores 1. On a tie the
    // earlier candidate stays.
    int score = common <= 0 ? 0 : steady ? common * 2 : common;
    if (score > best) {
      best = score;
      dialect.delimiter = candidate;
    }
  }
  // A header: the first record's fields are all non-empty, distinct and not numbers.
  ImportDialect probe = dialect;
  probe.header = false;
  auto reader = openReader(path, probe);
  if (!reader) return fail(reader.error());
  Record record;
  auto got = (*reader)->next(record);
  // A first record that cannot be read is not reported here; previewImport() meets the same error
  // and returns it.
  if (got && *got) {
    std::vector<std::string> seen;
    for (const auto& f : record.fields) {
      // One such field is enough: "id,2024" and "id,name,name" both count as data. Otherwise
      // header keeps the default of ImportDialect.
      if (f.empty() || isReal(f) || std::find(seen.begin(), seen.end(), f) != seen.end()) {
        dialect.header = false;
        break;
      }
      seen.push_back(f);
    }
  }
  return dialect;
}

namespace {

// Rebuilds the line for display from its parsed fields, so quotes that surrounded them do not
// reappear.
RaggedLine raggedLine(const Record& record, char delimiter) {
  RaggedLine out{record.line, record.fields.size(), {}};
  // The limit is checked before each field is added, so a long field can overshoot it; the cut
  // below shortens the text again.
  for (size_t i = 0; i < record.fields.size() && out.text.size() < kRaggedTextLimit; ++i) {
    if (i > 0) out.text += delimiter;
    out.text += record.fields[i];
  }
  if (out.text.size() > kRaggedTextLimit) {
    // Cut before a character, not inside one.
    size_t cut = kRaggedTextLimit;
    while (cut > 0 && (static_cast<unsigned char>(out.text[cut]) & 0xC0) == 0x80) --cut;
    out.text.resize(cut);
  }
  return out;
}

}  // namespace

// Reads the first records once and collects the values of each column in sample, from which names,
// types and warnings are worked out after the loop.
Result<ImportPreview> previewImport(const std::string& path, const ImportDialect& dialect) {
  auto reader = openReader(path, dialect);
  if (!reader) return fail(reader.error());
  ImportPreview preview;
  preview.dialect = dialect;
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> sample;  // by column
  Record record;
  bool csv = dialect.format == "csv";
  size_t records = 0;
  while (records < kInferRows) {
    auto got = (*reader)->next(record);
    if (!got) return fail(got.error());
    if (!*got) break;
    // The header fixes the number of columns. It is not counted as a record, and after it sample
    // is no longer empty, so this branch runs once.
    if (csv && dialect.header && names.empty() && records == 0 && preview.rows.empty() && sample.empty()) {
      names = record.fields;
      if (names.empty()) names.emplace_back();
      sample.resize(names.size());
      continue;
    }
    // Without a header the first record sets the width that later ones are measured against.
    if (csv && sample.empty()) sample.resize(record.fields.size());
    if (csv && record.fields.size() != sample.size()) {
      ++(record.fields.size() < sample.size() ? preview.raggedShort : preview.raggedLong);
      if (preview.ragged.size() < kPreviewRows) preview.ragged.push_back(raggedLine(record, dialect.delimiter));
      // A ragged record counts towards kInferRows, which keeps the loop bounded, but its values
      // stay out of the samples because they may sit in the wrong column.
      ++records;
      continue;
    }
    // This matters to JSON, where a record can bring new keys; a CSV record has the right width by
    // now.
    if (sample.size() < record.fields.size()) sample.resize(record.fields.size());
    for (size_t c = 0; c < record.fields.size(); ++c) {
      if (!record.nulls[c]) sample[c].push_back(record.fields[c]);
    }
    if (preview.rows.size() < kPreviewRows) {
      std::vector<std::optional<std::string>> row;
      for (size_t c = 0; c < record.fields.size(); ++c) {
        row.push_back(record.nulls[c] ? std::nullopt : std::optional<std::string>(record.fields[c]));
      }
      preview.rows.push_back(std::move(row));
    }
    ++records;
  }
  // openReader() returns a JsonReader for each format it accepts other than csv, so the cast
  // holds. The keys are read after the loop, once the records have added theirs.
  if (!csv) names = static_cast<JsonReader&>(**reader).keys();
  for (size_t c = 0; c < sample.size() || c < names.size(); ++c) {
    // A missing or empty name is replaced by the column's number, counted from 1: the third
    // becomes column3.
    std::string name = c < names.size() && !names[c].empty() ? names[c] : "column" + std::to_string(c + 1);
    std::vector<std::string_view> values;
    if (c < sample.size()) values.assign(sample[c].begin(), sample[c].end());
    ImportColumn column{name, inferType(values)};
    for (auto v : values) {
      // Counts the values that would stay text in a numeric column and keeps the first as an
      // example: 12, n/a and an empty value give a count of 1 and the example n/a.
      if (v.empty() || storedAsNumber(v)) continue;
      if (column.notNumbers++ > 0) continue;
      size_t cut = std::min(v.size(), kRaggedTextLimit);
      while (cut < v.size() && cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80)
        --cut;  // whole characters
      column.firstNotNumber = std::string(v.substr(0, cut));
    }
    preview.columns.push_back(std::move(column));
  }
  // JSON rows written before a later key appeared are shorter: pad them.
  for (auto& row : preview.rows) row.resize(preview.columns.size());
  return preview;
}

Result<ImportCounts> runImport(sqlite::Database& db, const std::string& path, const ImportDialect& dialect,
                               const ImportPlan& plan, const std::function<void(const ImportProgress&)>& progress,
                               const std::function<bool()>& stop, const Recording& recording) {
  if (plan.table.empty()) return fail(ErrorKind::InvalidInput, "the table name is empty");
  // Each pair names a field's position in the file and the column it goes to. For a new table the
  // plan's own mapping is replaced by one that takes the fields in order.
  std::vector<std::pair<size_t, std::string>> mapping = plan.mapping;
  std::string create;
  if (plan.create) {
    if (plan.columns.empty()) return fail(ErrorKind::InvalidInput, "the new table has no columns");
    mapping.clear();
    create = "CREATE TABLE " + sqlite::quoteIdent(plan.table) + " (";
    for (size_t i = 0; i < plan.columns.size(); ++i) {
      const auto& column = plan.columns[i];
      if (column.name.empty()) return fail(ErrorKind::InvalidInput, "column " + std::to_string(i + 1) + " has no name");
      // The type goes into the SQL text as written, not quoted like the names, so it has to pass
      // this check first.
      if (auto ok = checkTypeName(column.type); !ok) return fail(ok.error());
      if (i > 0) create += ", ";
      create += sqlite::quoteIdent(column.name) + (column.type.empty() ? "" : " " + column.type);
      mapping.emplace_back(i, column.name);
    }
    create += ")";
  }
  if (mapping.empty()) return fail(ErrorKind::InvalidInput, "no column is mapped");

  // JSON fields follow the key order the preview found; read it again the same way.
  std::vector<std::string> keys;
  if (dialect.format != "csv") {
    auto preview = previewImport(path, dialect);
    if (!preview) return fail(preview.error());
    for (const auto& c : preview->columns) keys.push_back(c.name);
  }
  // With growKeys false, a key that first appears after the previewed records is ignored, and the
  // positions used in the mapping stay as they are.
  auto reader = openReader(path, dialect, keys, false);
  if (!reader) return fail(reader.error());

  auto lease = db.acquire();
  if (!lease) return fail(lease.error());
  // The gate stays held until this function returns, and so covers the copy of the file, the
  // transaction and the settling or dropping of the record.
  auto hold = db.gate().enter(sqlite::WriteGate::Clock::now() + sqlite::Database::kWriteWait, stop);
  if (!hold) return fail(hold.error());
  auto& conn = lease->conn();

  ImportCounts counts;
  auto body = [&]() -> Result<int64_t> {
    // The table is created inside the transaction, so a failure in a later row takes the table
    // away as well.
    if (!create.empty()) {
      if (auto made = stepImportStatement(conn, create); !made) return fail(made.error().wrap("create table"));
    }
    // Which target columns take an empty field as NULL: the numeric ones.
    std::vector<bool> emptyIsNull(mapping.size(), false);
    {
      // This runs after the CREATE, so a new table is found the same way as an existing one. No
      // rows at all means that the table does not exist.
      auto info = conn.prepare("SELECT name, type FROM pragma_table_xinfo(?)");
      if (!info) return fail(info.error());
      if (auto bound = info->bind(1, sqlite::Value{plan.table}); !bound) return fail(bound.error());
      std::unordered_map<std::string, std::string> types;
      for (;;) {
        auto row = info->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        types[std::string(info->columnText(0))] = std::string(info->columnText(1));
      }
      if (types.empty()) return fail(ErrorKind::NotFound, "no such table: " + plan.table);
      for (size_t i = 0; i < mapping.size(); ++i) {
        // Names are compared exactly, letter case included.
        auto it = types.find(mapping[i].second);
        if (it == types.end()) return fail(ErrorKind::InvalidInput, "no such column: " + mapping[i].second);
        // An empty field becomes NULL in a numeric column, where it would otherwise be stored as
        // empty text; in other columns it stays an empty string.
        emptyIsNull[i] = numericType(it->second);
      }
    }
    std::string columns, marks;
    for (size_t i = 0; i < mapping.size(); ++i) {
      // Columns that are not mapped are left out of the INSERT, so SQLite gives them their default
      // values.
      columns += (i ? ", " : "") + sqlite::quoteIdent(mapping[i].second);
      marks += i ? ", ?" : "?";
    }
    auto insert =
        conn.prepare("INSERT INTO " + sqlite::quoteIdent(plan.table) + " (" + columns + ") VALUES (" + marks + ")");
    if (!insert) return fail(insert.error());
    Record record;
    size_t expected = 0;
    bool csv = dialect.format == "csv";
    bool skipHeader = csv && dialect.header;
    int64_t rows = 0;
    for (;;) {
      auto got = (*reader)->next(record);
      if (!got) return fail(got.error());
      if (!*got) break;
      if (skipHeader) {
        skipHeader = false;
        // The header's width is what the rows must match; without a header the first row sets it,
        // and 0 means that it is not known yet.
        expected = record.fields.size();
        continue;
      }
      if (csv) {
        if (expected == 0) expected = record.fields.size();
        if (record.fields.size() != expected) {
          if (dialect.ragged == RaggedRows::Skip) {
            ++counts.skipped;
            continue;
          }
          // Padding helps only a record that is too short. One that is too long would lose data,
          // so it stops the import even under Pad.
          if (dialect.ragged != RaggedRows::Pad || record.fields.size() > expected) {
            return fail(inputError(record.line, "expected " + std::to_string(expected) + " fields, found " +
                                                    std::to_string(record.fields.size())));
          }
          record.fields.resize(expected);
          // Just the added fields are flagged: of five expected fields with three found, the
          // fourth and fifth become NULL, in text columns too.
          record.nulls.resize(expected, 1);
          ++counts.padded;
        }
      }
      for (size_t i = 0; i < mapping.size(); ++i) {
        size_t source = mapping[i].first;
        Status bound;
        if (source >= record.fields.size()) {
          // A CSV row has its full width here, so a missing field means that the mapping points
          // past the end of the file's columns. For JSON it is a value that is absent.
          if (csv) return fail(inputError(record.line, "there is no field " + std::to_string(source + 1)));
          bound = insert->bindNull(static_cast<int>(i + 1));
        } else if (record.nulls[source] || (emptyIsNull[i] && record.fields[source].empty())) {
          bound = insert->bindNull(static_cast<int>(i + 1));
        } else {
          // Values are bound as text, and SQLite's column affinity converts them: "42" is stored
          // as the number 42 in an INTEGER column.
          bound = insert->bindTextView(static_cast<int>(i + 1), record.fields[source]);
        }
        if (!bound) return fail(bound.error());
      }
      auto done = insert->step();
      // SQLite refuses new bindings on a statement that was stepped and not reset. The step's
      // outcome is already kept in done.
      insert->reset();
      if (!done) {
        return fail(Error(done.error().kind(), "line " + std::to_string(record.line) + ": " + done.error().message()));
      }
      ++rows;
      // Cancelling is checked every 1024 rows; the error makes recordedTransaction() roll back
      // what was inserted so far.
      if (rows % 1024 == 0 && stop && stop()) return fail(ErrorKind::Interrupted, "the import was cancelled");
      if (rows % kProgressRows == 0 && progress) {
        progress({rows, (*reader)->bytesRead(), (*reader)->bytesTotal()});
      }
    }
    return rows;
  };
  // One transaction, recorded as one "import" change; one that creates its
  // table is a change of structure, kept as a copy of the file from before.
  std::optional<StructureRecord> structure;
  if (!create.empty()) {
    // take() needs the connection outside a transaction and the file as it was, so it comes before
    // recordedTransaction().
    auto taken =
        StructureRecord::take(conn, db.path(), recording, ChangeNote{"import", "", std::nullopt}, {plan.table});
    if (!taken) return fail(taken.error());
    structure.emplace(std::move(*taken));
  }
  Result<int64_t> rows = 0;
  // With a StructureRecord in place an empty Recording is passed on. Otherwise the change would be
  // recorded twice, and the reconciliation at the start would find the pending record without a
  // change set and drop it.
  auto recorded = recordedTransaction(conn, db.path(), structure ? Recording{} : recording,
                                      ChangeNote{"import", "", std::nullopt}, [&]() -> Status {
                                        // The row count or the error is kept outside; the error is
                                        // also returned as a Status so that the transaction is
                                        // rolled back.
                                        rows = body();
                                        if (!rows) return fail(rows.error());
                                        return {};
                                      });
  // On this return the StructureRecord is destroyed unsettled and takes its record with it, still
  // under the gate.
  if (!recorded) return fail(recorded.error());
  if (structure) structure->done();
  // The last report comes after the commit, so its row count is what the table really received.
  if (progress) progress({*rows, (*reader)->bytesRead(), (*reader)->bytesTotal()});
  counts.rows = *rows;
  return counts;
}

}  // namespace tessaly
