// The kernel's word on the files user SQL opens.
//
// A check of a file name (FileFence) comes before the engine opens the file,
// and a link swapped in between would lead the open elsewhere. While an
// OpenCheck is alive, every file that a statement of its connection opens
// (ATTACH, VACUUM INTO, their journals) is judged once more after the open,
// by the path the kernel reports for the opened descriptor: every link
// followed, at the moment of opening. A refused file is closed again and the
// open fails, before the engine reads or writes a byte of it.
//
// The check lives in a thin layer over the system's file layer, made the
// default for the process by configureProcess(); it costs nothing but a look
// at a table on each open.
#pragma once

#include <functional>
#include <string>

struct sqlite3;

namespace tessaly::sqlite {

class OpenCheck {
 public:
  // `allowed` judges the kernel's absolute path of an opened file.
  using Judge = std::function<bool(const std::string& realPath)>;

  OpenCheck(sqlite3* db, Judge allowed);
  ~OpenCheck();
  OpenCheck(const OpenCheck&) = delete;
  OpenCheck& operator=(const OpenCheck&) = delete;

 private:
  sqlite3* db_;
};

// Marks the connection whose statement runs on this thread for the duration
// of a prepare or step: the file layer knows only the file, not who opens it.
class EngineCall {
 public:
  explicit EngineCall(sqlite3* db);
  ~EngineCall();
  EngineCall(const EngineCall&) = delete;
  EngineCall& operator=(const EngineCall&) = delete;

 private:
  sqlite3* previous_;
};

// Why the fence or the open check refused something on this thread during
// the current engine call; engineError() adds it to the engine's "not
// authorized" so the user reads the reason. Cleared when an engine call starts.
void noteRefusal(std::string reason);
std::string takeRefusal();

// The kernel's path of the main file a connection has open; "" when it
// cannot say (see openCheckWorks()).
std::string openedMainPath(sqlite3* db);

// Registers the checking file layer as the default one. Called once, from
// configureProcess(), before any connection opens.
void installOpenCheck();
// Whether opened files can be judged here: when not, user SQL may open no file.
bool openCheckWorks();

}  // namespace tessaly::sqlite
