#include "service/sqlite/engine_error.hpp"

#include <sqlite3.h>

namespace tessaly::sqlite {

Error engineError(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the most recent failure on the connection, which
  // is the one that produced `rc` as long as the caller asks right away.
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  ErrorKind kind = (rc & 0xff) == SQLITE_INTERRUPT ? ErrorKind::Interrupted : ErrorKind::Internal;
  return Error(kind, message ? message : "unknown error");
}

}  // namespace tessaly::sqlite
