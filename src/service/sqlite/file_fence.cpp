#include "service/sqlite/file_fence.hpp"

#include <sqlite3.h>
#include <unistd.h>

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

int authorize(void* self, int action, const char* arg1, const char*, const char* database, const char*) {
  auto* fence = static_cast<FileFence*>(self);
  // An object of an attached file or of the temporary schema leaves the file
  // alone. ALTER TABLE names its schema first.
  const char* schema = action == SQLITE_ALTER_TABLE ? arg1 : database;
  if (changesSchema(action) && (!schema || sqlite3_stricmp(schema, "main") == 0)) fence->noteSchemaChange();
  switch (action) {
    case SQLITE_ATTACH: return fence->allows(arg1) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_PRAGMA:
      // Deprecated pragmas that point the engine at directories of our choosing.
      if (arg1 &&
          (sqlite3_stricmp(arg1, "temp_store_directory") == 0 || sqlite3_stricmp(arg1, "data_store_directory") == 0)) {
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    default: return SQLITE_OK;
  }
}

std::string currentDirectory() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}

}  // namespace

FileFence::FileFence(Connection& conn, Judge allowed) : conn_(conn), allowed_(std::move(allowed)) {
  sqlite3_set_authorizer(conn_.raw(), authorize, this);
}

FileFence::~FileFence() { sqlite3_set_authorizer(conn_.raw(), nullptr, nullptr); }

bool FileFence::allows(const char* fileName) const {
  if (!fileName) return false;  // a name computed or bound at run time cannot be judged beforehand
  std::string_view name(fileName);
  if (name.empty() || name == ":memory:") return true;  // the database itself (plain VACUUM) or a private temporary one
  // The engine opens a relative name relative to the working directory, and
  // reads no URI: judge the path it would actually open.
  std::string path = name.front() == '/' ? std::string(name) : currentDirectory() + "/" + std::string(name);
  return allowed_(path);
}

}  // namespace tessaly::sqlite
