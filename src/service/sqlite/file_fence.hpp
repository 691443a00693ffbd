// A fence around statements written by users: while a FileFence is alive,
// statements on its connection may name files (ATTACH, VACUUM INTO) only
// where `allowed` says so; any other file name, or one computed at run time,
// fails as "not authorized". The deprecated pragmas that point the engine
// at directories are refused too. The same hook (a connection has only one)
// notes statements that change the file's schema, so that a copy of the file
// can be kept before one runs.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "service/sqlite/connection.hpp"

namespace tessaly::sqlite {

class FileFence {
 public:
  // `allowed` judges the absolute path the engine would open.
  using Judge = std::function<bool(const std::string& path)>;

  FileFence(Connection& conn, Judge allowed);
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

 private:
  Connection& conn_;
  Judge allowed_;
  bool schemaChange_ = false;
};

}  // namespace tessaly::sqlite
