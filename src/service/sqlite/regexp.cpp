/*
 * Gives SQLite its REGEXP operator on top of POSIX regcomp and regexec. SQLite calls
 * regexpFunction for a comparison; it fetches the compiled pattern from one cache shared by all
 * connections and threads, so a scan over many rows normally compiles its pattern once.
 * checkRegexp goes through the same cache, so a pattern checked beforehand is usually ready when
 * the query runs.
 */
#include "service/sqlite/regexp.hpp"

#include <regex.h>
#include <sqlite3.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tessaly::sqlite {
namespace {

// Owns the memory behind one regex_t. Share it through CompiledPtr; a copy would free the same
// memory twice.
struct Compiled {
  regex_t re{};
  ~Compiled() { regfree(&re); }
};

using CompiledPtr = std::shared_ptr<const Compiled>;

class Cache {
 public:
  // Compiles outside the lock, so a slow pattern does not hold up other threads. The returned
  // shared pointer keeps the pattern alive even if another thread evicts it during a match.
  // Failures are not cached.
  Result<CompiledPtr> get(std::string_view pattern) {
    std::string key(pattern);
    {
      std::lock_guard lock(mutex_);
      if (auto it = index_.find(key); it != index_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    auto compiled = compile(pattern);
    if (!compiled) return compiled;
    std::lock_guard lock(mutex_);
    // Another thread may have added the same pattern meanwhile. A second node for it would, once
    // evicted, erase the index entry of the live one.
    if (auto it = index_.find(key); it != index_.end()) return it->second->second;
    order_.emplace_front(key, *compiled);
    index_[key] = order_.begin();
    while (order_.size() > kRegexpCacheSize) {
      // The key is read from the node, so the index entry goes before the node does.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return compiled;
  }

  size_t size() {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

 private:
  static Result<CompiledPtr> compile(std::string_view pattern) {
    if (pattern.size() > kMaxRegexpLength) {
      return fail(ErrorKind::InvalidInput,
                  "invalid regular expression: longer than " + std::to_string(kMaxRegexpLength) + " characters");
    }
    int flags = REG_EXTENDED | REG_NOSUB;
    // "(?i)abc" compiles as "abc" with REG_ICASE; the four prefix characters still count towards
    // the length limit.
    if (pattern.starts_with("(?i)")) {
      flags |= REG_ICASE;
      pattern.remove_prefix(4);
    }
    std::string text(pattern);
    if (text.find('\0') != std::string::npos)
      return fail(ErrorKind::InvalidInput, "invalid regular expression: NUL byte");
    auto compiled = std::make_shared<Compiled>();
    if (int rc = regcomp(&compiled->re, text.c_str(), flags); rc != 0) {
      char message[256];
      regerror(rc, &compiled->re, message, sizeof message);
      // regcomp frees its own work on failure; the destructor then sees an empty one.
      compiled->re = regex_t{};
      return fail(ErrorKind::InvalidInput, std::string("invalid regular expression: ") + message);
    }
    return CompiledPtr(std::move(compiled));
  }

  std::mutex mutex_;
  std::list<std::pair<std::string, CompiledPtr>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, CompiledPtr>>::iterator> index_;
};

Cache& cache() {
  static Cache* instance = new Cache();  // lives to the end of the process
  return *instance;
}

// SQLite turns X REGEXP P into regexp(P, X), so args[0] is the pattern.
void regexpFunction(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL || sqlite3_value_type(args[1]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* pattern = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  int patternLength = sqlite3_value_bytes(args[0]);
  auto compiled = cache().get(std::string_view(pattern ? pattern : "", pattern ? patternLength : 0));
  if (!compiled) {
    sqlite3_result_error(context, compiled.error().message().c_str(), -1);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
  if (!text) {
    sqlite3_result_error_nomem(context);
    return;
  }
  sqlite3_result_int(context, regexec(&(*compiled)->re, text, 0, nullptr, 0) == 0 ? 1 : 0);
}

}  // namespace

Status checkRegexp(std::string_view pattern) {
  auto compiled = cache().get(pattern);
  if (!compiled) return fail(compiled.error());
  return {};
}

void registerRegexp(sqlite3* db) {
  sqlite3_create_function_v2(db, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                             &regexpFunction, nullptr, nullptr, nullptr);
}

size_t regexpCacheSize() { return cache().size(); }

}  // namespace tessaly::sqlite
