// Errors as values: a kind from a small closed set plus a message.
//
// A layer that adds context wraps the error ("open database x: <cause>") and
// keeps its kind, so callers can test the kind through any depth of wrapping.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tessaly {

enum class ErrorKind {
  Internal,         // anything without a more specific kind
  InvalidInput,     // malformed input from a caller
  NotFound,         // the named thing does not exist
  Closed,           // the database handle was closed
  Interrupted,      // a statement was interrupted (time limit, cancel, client gone)
  PathTraversal,    // a path outside the caller's folder
  FileNotFound,     // the file does not exist
  ReadOnly,         // the file may not be written
  SaveUnsupported,  // the database cannot be copied atomically
  Busy,             // the file stayed locked (by another program, or by a change of ours) past the wait
  Corrupt,          // the file is damaged, or is not a database
  Constraint,       // a change broke a constraint of the schema (caller's data)
  TooBig,           // a value or statement exceeded a size limit
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  // `code` (a string literal: it is kept as a view) names the failure for
  // clients, who translate by it; empty when the kind says enough.
  Error(ErrorKind kind, std::string message, std::string_view code = {})
      : kind_(kind), message_(std::move(message)), code_(code) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string_view code() const { return code_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // "context: message", same kind and code.
  Error wrap(std::string_view context) const {
    std::string text(context);
    text += ": ";
    text += message_;
    return Error(kind_, std::move(text), code_);
  }
  // The same error under another code.
  Error withCode(std::string_view code) const { return Error(kind_, message_, code); }

 private:
  ErrorKind kind_ = ErrorKind::Internal;
  std::string message_;
  std::string_view code_;
};

// std::expected with must-use semantics: a result nobody looks at is a
// failure nobody hears of, so ignoring one is a compiler warning (silence a
// deliberate ignore with a (void) cast).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

using Status = Result<void>;

// The code of every failure on a file that stayed locked by another program,
// or busy with another change of ours, past the wait.
inline constexpr std::string_view kLockedCode = "DB_LOCKED";

inline std::unexpected<Error> fail(ErrorKind kind, std::string message, std::string_view code = {}) {
  return std::unexpected<Error>(Error(kind, std::move(message), code));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace tessaly
