#include "service/sqlite/file_fence.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace tessaly::sqlite {
namespace {

// Actions that change the schema stored in the file.
bool changesSchema(int action) {
  switch (action) {
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_VTABLE:
    case SQLITE_ALTER_TABLE: return true;
    default: return false;
  }
}

// What would outlive the statement on its connection: a setting, an
// attached file, a temporary object. Reads leave nothing.
bool leavesState(int action, const char* arg2, const char* schema) {
  switch (action) {
    case SQLITE_PRAGMA: return arg2 != nullptr;
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW: return true;
    case SQLITE_CREATE_VTABLE: return schema && sqlite3_stricmp(schema, "temp") == 0;
    default: return false;
  }
}

bool named(const char* name, std::string_view expected) {
  return name && sqlite3_stricmp(name, std::string(expected).c_str()) == 0;
}

// A page cache this size (pages, or KiB when negative, as the pragma reads
// them) is within what a single request may use.
constexpr long kMaxCachePages = 20000;
constexpr long kMaxCacheKiB = 64 * 1024;

int refuse(const char* reason) {
  noteRefusal(reason);
  return SQLITE_DENY;
}

int authorize(void* self, int action, const char* arg1, const char* arg2, const char* database, const char*) {
  auto* fence = static_cast<FileFence*>(self);
  // An object of an attached file or of the temporary schema leaves the file
  // alone. ALTER TABLE names its schema first.
  const char* schema = action == SQLITE_ALTER_TABLE ? arg1 : database;
  if (changesSchema(action) && (!schema || sqlite3_stricmp(schema, "main") == 0)) fence->noteSchemaChange();
  if (leavesState(action, arg2, schema)) fence->noteLeftState();
  switch (action) {
    case SQLITE_ATTACH:
      return fence->allows(arg1) ? SQLITE_OK : refuse("only files inside your own folder can be attached or written");
    case SQLITE_PRAGMA: {
      const char* reason = arg2 ? pragmaRefusal(arg1, arg2) : nullptr;
      // These point the engine at directories even when only read.
      if (named(arg1, "temp_store_directory") || named(arg1, "data_store_directory"))
        reason = "the engine's directories are the server's to choose";
      return reason ? refuse(reason) : SQLITE_OK;
    }
    case SQLITE_FUNCTION:
      if (named(arg2, "fts3_tokenizer")) return refuse("fts3_tokenizer() is not available");
      return SQLITE_OK;
    default: return SQLITE_OK;
  }
}

std::string currentDirectory() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

}  // namespace

const char* pragmaRefusal(const char* name, const char* value) {
  if (!name || !value) return nullptr;
  if (named(name, "journal_mode"))
    return "the journal mode is a property of the file for every program using it; "
           "it cannot be changed from SQL here";
  if (named(name, "locking_mode")) return "locking_mode would keep other programs out of the file";
  if (named(name, "writable_schema")) return "writing the schema table directly can make the file unreadable";
  // The connection is closed after the request, so other settings end with
  // it; these would do harm before that.
  if (named(name, "busy_timeout"))
    return "busy_timeout would replace the server's own wait for locks, which a cancel can stop";
  if (named(name, "mmap_size"))
    return "mapping the file into memory would let another program's change of its size stop the server";
  if (named(name, "trusted_schema"))
    return "views and triggers of a file may not call functions with side effects here";
  if (named(name, "soft_heap_limit") || named(name, "hard_heap_limit"))
    return "memory limits apply to the whole server and cannot be changed from SQL here";
  if (named(name, "cache_size")) {
    char* end = nullptr;
    long size = std::strtol(value, &end, 10);
    if (end == value || (size > 0 && size > kMaxCachePages) || (size < 0 && -size > kMaxCacheKiB))
      return "cache_size is limited to 20000 pages or 64 MiB (-65536) here";
  }
  return nullptr;
}

FileFence::FileFence(Connection& conn, Judge allowed, Judge allowedReal)
    : conn_(conn), allowed_(std::move(allowed)), openCheck_(conn.raw(), std::move(allowedReal)) {
  sqlite3_set_authorizer(conn_.raw(), authorize, this);
}

FileFence::~FileFence() { sqlite3_set_authorizer(conn_.raw(), nullptr, nullptr); }

bool FileFence::allows(const char* fileName) const {
  if (!fileName) return false;  // a name computed or bound at run time cannot be judged beforehand
  std::string_view name(fileName);
  if (name.empty() || name == ":memory:") return true;  // the database itself (plain VACUUM) or a private temporary one
  if (!openCheckWorks()) return false;                  // an open could not be judged: open nothing
  // The engine opens a relative name relative to the working directory, and
  // reads no URI: judge the path it would actually open.
  std::string path = name.front() == '/' ? std::string(name) : currentDirectory() + "/" + std::string(name);
  return allowed_(path);
}

}  // namespace tessaly::sqlite
