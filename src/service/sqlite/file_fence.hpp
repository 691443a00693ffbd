// A fence around statements written by users. While a FileFence is alive:
// - statements on its connection may name files (ATTACH, VACUUM INTO) only
//   where `allowed` says so; any other file name, or one computed at run
//   time, fails as "not authorized"; each file they then open is judged
//   again by the kernel's path of the open file (OpenCheck), so a link
//   swapped after the name was checked leads nowhere;
// - settings that reach past the request or the file, or could harm the
//   server while the request runs (journal_mode, locking_mode,
//   writable_schema, the engine's directories, memory limits of the process,
//   mmap_size, busy_timeout, trusted_schema, a large cache_size) are refused
//   with the reason, and so is the tokenizer registration function of the
//   full-text engine, a known way to run code;
// - a statement that would leave state on the connection (a setting, an
//   attached file, a temporary object) marks it, so its pool closes it
//   afterwards instead of lending it with that state; a connection that
//   only read goes back to the pool with its warm page cache.
// The same hook (a connection has only one) notes statements that change the
// file's schema, so that a copy of the file can be kept before one runs.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "service/sqlite/connection.hpp"
#include "service/sqlite/open_check.hpp"

namespace tessaly::sqlite {

class FileFence {
 public:
  // `allowed` judges the absolute path the engine would open, as written;
  // `allowedReal` the kernel's path of a file once it is open.
  using Judge = std::function<bool(const std::string& path)>;

  FileFence(Connection& conn, Judge allowed, Judge allowedReal);
  ~FileFence();
  FileFence(const FileFence&) = delete;
  FileFence& operator=(const FileFence&) = delete;

  // Whether a file name given to ATTACH / VACUUM INTO may be opened.
  bool allows(const char* fileName) const;

  // Whether a statement compiled since the last call creates, drops or
  // alters something of the file's schema (temporary objects do not count).
  // A statement is compiled again before it runs, so the answer can also
  // come from the statement that ran just before.
  bool takeSchemaChange() { return std::exchange(schemaChange_, false); }
  void noteSchemaChange() { schemaChange_ = true; }
  void noteLeftState() { conn_.markUsedByUser(); }

 private:
  Connection& conn_;
  Judge allowed_;
  OpenCheck openCheck_;
  bool schemaChange_ = false;
};

// Why a setting pragma is refused to user SQL; nullptr when it is not.
// `value` is the text after "=" or inside the parentheses.
const char* pragmaRefusal(const char* name, const char* value);

}  // namespace tessaly::sqlite
