#include "service/sqlite/engine_error.hpp"

#include <sqlite3.h>

#include "service/sqlite/open_check.hpp"

namespace tessaly::sqlite {
namespace {

ErrorKind kindOf(int rc) {
  switch (rc & 0xff) {
    case SQLITE_INTERRUPT: return ErrorKind::Interrupted;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorKind::Busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ErrorKind::Corrupt;
    case SQLITE_CONSTRAINT: return ErrorKind::Constraint;
    case SQLITE_TOOBIG: return ErrorKind::TooBig;
    default: return ErrorKind::Internal;
  }
}

}  // namespace

Error engineError(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the most recent failure on the connection, which
  // is the one that produced `rc` as long as the caller asks right away.
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  ErrorKind kind = kindOf(rc);
  // Only a lock that outlasted the busy wait gets here: say who holds it.
  if (kind == ErrorKind::Busy) {
    return Error(kind, "database is locked by another program or a long-running operation", kLockedCode);
  }
  std::string text = message ? message : "unknown error";
  // The fence refused part of a user's statement: say why.
  if (std::string reason = takeRefusal(); !reason.empty()) {
    // The engine says "authorization denied" when the refusal came from a
    // statement it runs itself (the ATTACH inside VACUUM INTO).
    if (text == "not authorized" || text == "authorization denied")
      return Error(ErrorKind::InvalidInput, "not authorized: " + reason, "SQL_REFUSED");
    return Error(ErrorKind::InvalidInput, text + " (" + reason + ")", "SQL_REFUSED");
  }
  // A write to a view without INSTEAD OF triggers: the caller's mistake.
  if (text.find("because it is a view") != std::string::npos || text == "cannot UPSERT a view")
    return Error(ErrorKind::InvalidInput, std::move(text), "VIEW_READ_ONLY");
  return Error(kind, std::move(text));
}

}  // namespace tessaly::sqlite
