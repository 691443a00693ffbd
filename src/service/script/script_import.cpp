#include "service/script/script_import.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "service/console/sql_console.hpp"
#include "util/cancel.hpp"
#include "util/text.hpp"

namespace tessaly {
namespace {

constexpr int64_t kProgressEvery = 500;  // statements
// Bytes of script between two returns of read pages to the kernel: the
// process keeps at most about this much of the script resident.
constexpr size_t kReleaseEvery = size_t{1} << 20;

// The script's bytes, mapped read-only for as long as the object lives, and
// followed by a NUL byte, so the engine can parse each statement where it
// lies (Connection::prepareInPlace).
class MappedScript {
 public:
  static Result<MappedScript> open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(ErrorKind::FileNotFound, "open script: " + path);
    struct stat st{};
    MappedScript script;
    bool mapped = ::fstat(fd, &st) == 0 && script.map(fd, static_cast<size_t>(st.st_size));
    ::close(fd);
    if (!mapped) return fail(ErrorKind::Internal, "map script: " + path);
    return script;
  }
  MappedScript() = default;
  MappedScript(MappedScript&& other) noexcept
      : text_(std::exchange(other.text_, kEmpty)), span_(std::exchange(other.span_, 0)) {}
  MappedScript& operator=(MappedScript&&) = delete;
  ~MappedScript() {
    if (span_ > 0) ::munmap(const_cast<char*>(text_.data()), span_);
  }
  // text().data()[text().size()] is a NUL byte.
  std::string_view text() const { return text_; }

  // Gives the whole pages below `to`, from the one holding `from` on, back to
  // the kernel, which maps them again from the file (its page cache) if they
  // are read once more: the script's size does not add to the process's
  // resident memory.
  void release(size_t from, size_t to) const {
    const size_t page = pageSize();
    from = from / page * page;
    to = std::min(to, text_.size()) / page * page;
    if (span_ > 0 && from < to) ::madvise(const_cast<char*>(text_.data()) + from, to - from, MADV_DONTNEED);
  }

 private:
  static constexpr std::string_view kEmpty{""};
  static size_t pageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

  // One page more than the file needs, of zeros: the NUL after the text. The
  // file is mapped over an anonymous reservation of that size, because a
  // mapping of the file itself faults past its last page (when its size is
  // a multiple of the page size, there is no partial page of zeros).
  bool map(int fd, size_t size) {
    if (size == 0) return true;
    const size_t span = (size / pageSize() + 1) * pageSize();
    void* region = ::mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return false;
    if (::mmap(region, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
      ::munmap(region, span);
      return false;
    }
    text_ = {static_cast<const char*>(region), size};
    span_ = span;
    return true;
  }

  std::string_view text_ = kEmpty;
  size_t span_ = 0;  // bytes mapped from text_.data(), the NUL page included
};

// The first NUL byte of the script, if any. The engine would take it for the
// end of the text: a statement cut there would run as if it ended there.
// Read a stretch at a time, each given back once read.
std::optional<size_t> firstNul(const MappedScript& script) {
  const std::string_view text = script.text();
  for (size_t from = 0; from < text.size(); from += kReleaseEvery) {
    size_t at = text.substr(from, kReleaseEvery).find('\0');
    script.release(from, from + kReleaseEvery);
    if (at != std::string_view::npos) return from + at;
  }
  return std::nullopt;
}

// Where the statement starting at `from` really begins: past blanks and comments.
size_t skipBlanks(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (text.substr(i, 2) == "--") {
      size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.substr(i, 2) == "/*") {
      size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

// The statement's first word, in capitals.
std::string firstWord(std::string_view statement) {
  size_t n = 0;
  while (n < statement.size() && n < 16 && (std::isalpha(static_cast<unsigned char>(statement[n])) != 0)) ++n;
  return asciiUpper(statement.substr(0, n));
}

bool endsTransaction(const std::string& word) { return word == "COMMIT" || word == "END" || word == "ROLLBACK"; }

// Rolls back on every way out unless committed.
class ScriptTransaction {
 public:
  explicit ScriptTransaction(sqlite::Connection& conn) : conn_(conn) {}
  ~ScriptTransaction() {
    if (conn_.inTransaction()) (void)conn_.execScript("ROLLBACK");
  }
  ScriptTransaction(const ScriptTransaction&) = delete;
  ScriptTransaction& operator=(const ScriptTransaction&) = delete;

 private:
  sqlite::Connection& conn_;
};

Error lineError(int64_t line, const std::string& message, std::string_view code) {
  return Error(ErrorKind::InvalidInput, "line " + std::to_string(line) + ": " + message, code);
}

Error nulError(std::string_view text, size_t at) {
  auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  return lineError(line, "the script contains a NUL byte, which SQL text cannot hold", "SCRIPT_FAILED");
}

}  // namespace

Result<ScriptCounts> runScript(sqlite::Database& db, const FileManager& files, const std::string& uid,
                               const std::string& path, const std::function<void(const ScriptProgress&)>& progress,
                               const std::function<bool()>& stop, const Recording& recording) {
  auto script = MappedScript::open(path);
  if (!script) return fail(script.error());
  const std::string_view text = script->text();
  if (auto nul = firstNul(*script)) return fail(nulError(text, *nul));

  auto hold = db.gate().enter(std::chrono::steady_clock::now() + sqlite::Database::kWriteWait, stop);
  if (!hold) return fail(hold.error());
  auto lease = db.acquire();
  if (!lease) return fail(lease.error());
  sqlite::Connection& conn = lease->conn();
  auto fence = userFence(conn, files, uid);
  conn.capValueLength();
  CancelScope scope(nullptr, std::nullopt, stop);
  Watchdog watchdog(scope, lease->interrupter());
  auto structure = StructureRecord::take(conn, db.path(), recording, ChangeNote{"script", "", std::nullopt}, {});
  if (!structure) return fail(structure.error());
  ScriptTransaction transaction(conn);
  if (auto begun = conn.execScript("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
  // A dump writes tables in the order they were made, children before
  // parents at times: keys are checked once, at the end.
  if (auto deferred = conn.execScript("PRAGMA defer_foreign_keys=ON"); !deferred) return fail(deferred.error());
  const int64_t changesBefore = conn.totalChanges();

  ScriptCounts counts;
  size_t offset = 0;
  int64_t line = 1;
  size_t lineCountedTo = 0;
  size_t released = 0;                    // the script's pages before this are given back
  bool wrote = false;                     // a statement other than a PRAGMA has run
  bool dumpBegin = false;                 // the dump form's BEGIN was passed over
  std::optional<int64_t> dumpCommitLine;  // its COMMIT, which must be the last statement
  while (true) {
    size_t start = skipBlanks(text, offset);
    if (start >= text.size()) break;
    line += std::count(text.begin() + static_cast<std::ptrdiff_t>(lineCountedTo),
                       text.begin() + static_cast<std::ptrdiff_t>(start), '\n');
    lineCountedTo = start;
    if (dumpCommitLine) {
      return fail(lineError(*dumpCommitLine, "the script ends its transaction before its last statement",
                            "SCRIPT_TRANSACTION"));
    }
    if (scope.done()) return fail(ErrorKind::Interrupted, "interrupted");
    if (lineCountedTo - released >= kReleaseEvery) {
      script->release(released, lineCountedTo);
      released = lineCountedTo;
    }
    size_t tail = 0;
    auto stmt = conn.prepareInPlace(text.data() + start, &tail);
    if (!stmt) return fail(lineError(line, stmt.error().message(), "SCRIPT_FAILED"));
    offset = start + tail;
    // The engine stopped at a NUL byte that firstNul() did not see: the
    // upload changed since, and the statement would run cut short.
    if (offset < text.size() && text[offset] == '\0') return fail(nulError(text, offset));
    if (stmt->empty()) continue;
    std::string word = firstWord(text.substr(start));
    if (word == "BEGIN") {
      if (wrote || dumpBegin) {
        return fail(lineError(line,
                              "the script opens a transaction of its own; only a whole script in one "
                              "BEGIN TRANSACTION … COMMIT (as a dump writes it) can be run",
                              "SCRIPT_TRANSACTION"));
      }
      dumpBegin = true;
      continue;
    }
    if (endsTransaction(word)) {
      if (!dumpBegin || word == "ROLLBACK") {
        return fail(lineError(line, "the script ends a transaction it did not open in its first statements",
                              "SCRIPT_TRANSACTION"));
      }
      dumpCommitLine = line;
      continue;
    }
    if (word != "PRAGMA") wrote = true;
    while (true) {
      auto more = stmt->step();
      if (!more) {
        if (more.error().is(ErrorKind::Interrupted) && scope.done()) return fail(more.error());
        if (more.error().is(ErrorKind::Busy)) return fail(more.error());
        return fail(lineError(line, more.error().message(), "SCRIPT_FAILED"));
      }
      if (!*more) break;
    }
    if (!conn.inTransaction()) {
      // COMMIT, END and ROLLBACK are caught above; this guards against any other way out.
      return fail(lineError(line, "the statement ended the script's transaction", "SCRIPT_TRANSACTION"));
    }
    ++counts.statements;
    if (progress && counts.statements % kProgressEvery == 0) {
      progress({counts.statements, static_cast<int64_t>(offset), static_cast<int64_t>(text.size())});
    }
  }
  if (dumpBegin && !dumpCommitLine) {
    return fail(lineError(line, "the script's BEGIN TRANSACTION has no COMMIT", "SCRIPT_TRANSACTION"));
  }
  counts.changes = conn.totalChanges() - changesBefore;
  if (auto committed = conn.execScript("COMMIT"); !committed) {
    return fail(lineError(line, "at the end: " + committed.error().message(), "SCRIPT_FAILED"));
  }
  structure->done();
  if (progress) progress({counts.statements, static_cast<int64_t>(text.size()), static_cast<int64_t>(text.size())});
  return counts;
}

}  // namespace tessaly
