// A fence around statements written by users: while a FileFence is alive,
// statements on its connection may name files (ATTACH, VACUUM INTO) only
// where `allowed` says so; any other file name, or one computed at run time,
// fails as "not authorized". The deprecated pragmas that point the engine
// at directories are refused too.
#pragma once

#include <functional>
#include <string>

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

 private:
  Connection& conn_;
  Judge allowed_;
};

}  // namespace tessaly::sqlite
