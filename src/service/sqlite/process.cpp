#include "service/sqlite/process.hpp"

#include <sqlite3.h>

#include <mutex>

#include "service/sqlite/open_check.hpp"
#include "util/log.hpp"

namespace tessaly::sqlite {

void configureProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sqlite3_config only works before the library is initialised. If some
    // other code initialised it first, the call fails; Connection::open still
    // never passes SQLITE_OPEN_URI and guards "file:" names, so log and go on.
    int rc = sqlite3_config(SQLITE_CONFIG_URI, 0);
    if (rc != SQLITE_OK) logf("sqlite: cannot turn off URI file names: %s", sqlite3_errstr(rc));
    // Without this every allocation of every connection takes one global
    // mutex to keep totals nobody here reads (sqlite3_memory_used and the
    // soft heap limit): under concurrent page reads that mutex is contended.
    rc = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (rc != SQLITE_OK) logf("sqlite: cannot turn off memory statistics: %s", sqlite3_errstr(rc));
    rc = sqlite3_initialize();
    if (rc != SQLITE_OK) logf("sqlite: initialise: %s", sqlite3_errstr(rc));
    installOpenCheck();
  });
}

}  // namespace tessaly::sqlite
