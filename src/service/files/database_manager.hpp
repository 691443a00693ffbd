// The registry of open databases, and the schema questions asked about them.
//
// DatabaseManager maps a database ID to its open handle (a pool of
// connections, sqlite/database.hpp). All members are safe to call from any
// number of threads; the registry lock is never held during SQLite work.
// The introspection functions are static: they take a handle and run fixed
// statements on it, quoting a table name as a string literal where needed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/sqlite/database.hpp"
#include "session/user_info.hpp"
#include "util/error.hpp"

namespace tessaly {

// One entry of a database's table list.
struct TableSummary {
  std::string Name;
  std::string Type;  // "table", "view" or "virtual" ("shadow" entries never reach callers)
  bool WithoutRowID = false;
  bool Strict = false;
  bool Editable = false;  // Type is neither "view" nor "shadow"

  bool operator==(const TableSummary&) const = default;
};

// One column of a table.
struct TableInfo {
  int64_t CID = 0;  // position as the engine numbers it, from 0
  std::string Name;
  std::string Type;  // declared type as written, may be empty
  bool NotNull = false;
  std::optional<std::string> DefaultValue;  // the default's SQL text; absent without a default
  bool PrimaryKey = false;                  // PrimaryKeyPos > 0
  int64_t PrimaryKeyPos = 0;                // 1-based position in the key, 0 outside it
  int64_t Hidden = 0;      // 0 ordinary, 1 hidden column of a virtual table, 2 generated virtual, 3 generated stored
  bool Generated = false;  // Hidden is 2 or 3
  bool Writable = false;   // Hidden is 0 and the table is neither a view nor a shadow table
  // The values a CHECK constraint allows ("col IN (...)"); filled in by the
  // schema cache, empty elsewhere.
  std::vector<std::string> Choices;

  bool operator==(const TableInfo&) const = default;
};

// Which writes of a view its INSTEAD OF triggers carry out.
struct InsteadOf {
  bool insert = false;
  bool update = false;
  bool remove = false;
  bool any() const { return insert || update || remove; }
};

// What an INSTEAD OF trigger's definition takes over; nothing for another trigger.
InsteadOf insteadOfIn(std::string_view triggerSql);

// What is remembered of an open database ID besides its handle.
struct OpenedDB {
  std::string localPath;   // the server path of the file
  std::string webdavPath;  // the path exactly as the client sent it when opening
  std::string uid;         // the ID of the user who opened it
};

// The registry of open databases: each ID's handle and who opened it from
// where, kept together from the open to the close; the owner test every
// database endpoint applies. Thread-safe.
class DatabaseManager {
 public:
  using Handle = std::shared_ptr<sqlite::Database>;

  // Opens `path` (read-write, created when missing) and checks it with
  // "select 1"; stores the handle under `id`, replacing (not closing) any
  // handle stored there before. Errors: "open database <id>: <cause>",
  // "ping database <id>: <cause>". A failed open stores nothing and leaves
  // no connection open.
  // `allowed` (may be null) judges where the file must stay (see
  // sqlite::Database::open).
  [[nodiscard]] Result<Handle> Open(const std::string& id, const std::string& path,
                                    sqlite::Database::Placement allowed = nullptr);

  // The handle stored under `id`, or null.
  Handle Get(const std::string& id) const;

  // Records who opened `id` (after a successful Open); Close forgets it.
  void Remember(const std::string& id, OpenedDB opened);
  std::optional<OpenedDB> Find(const std::string& id) const;
  // The record of `id` when `user` opened it; a request without a user never passes.
  std::optional<OpenedDB> OwnedBy(const std::string& id, const UserInfo* user) const;

  // Removes `id` and its record and closes its handle; an unknown ID is no error. When two
  // callers close one ID at once, the handle is closed once and neither
  // gets an error.
  Status Close(const std::string& id);

  // Closes every handle (for a clean stop); leased connections close when
  // their operations end.
  void CloseAll();

  // "direct" (below 50 MiB), "slow" (up to 500 MiB - 1 byte), "huge" (500 MiB
  // and above) or "unknown" (the file's status cannot be read).
  static std::string EvaluateFileSize(const std::string& path);

  // Names of ListTableSummaries, in the same order.
  [[nodiscard]] static Result<std::vector<std::string>> ListTables(sqlite::Database& db);

  // Tables, views and virtual tables of every schema of the connection, in
  // the engine's order, without the engine's own "sqlite_" tables and
  // without shadow tables. Falls back to sqlite_master (sorted by name, no
  // WITHOUT ROWID / STRICT flags) when PRAGMA table_list is unusable.
  [[nodiscard]] static Result<std::vector<TableSummary>> ListTableSummaries(sqlite::Database& db);

  // The fallback of ListTableSummaries, for engines without PRAGMA
  // table_list: every table and view of sqlite_master except "sqlite_" names,
  // ascending by name, "virtual" recognised from the definition text. Shadow
  // tables cannot be told apart here and are listed as tables.
  [[nodiscard]] static Result<std::vector<TableSummary>> listTableSummariesFromSchema(sqlite::Database& db);

  // The columns of `table` (hidden and generated columns included); empty
  // for a name that names nothing. Errors: "get schema for <name>: <cause>" and
  // those of tableType.
  [[nodiscard]] static Result<std::vector<TableInfo>> GetTableSchema(sqlite::Database& db, const std::string& table);

  // The CREATE statement of the table or view `name`; nullopt when no table
  // or view has that exact name.
  [[nodiscard]] static Result<std::optional<std::string>> GetCreateStatement(sqlite::Database& db,
                                                                             const std::string& name);

  // The writes a view's INSTEAD OF triggers take over (all false for
  // anything else): only those may be asked of the view.
  [[nodiscard]] static Result<InsteadOf> GetInsteadOf(sqlite::Database& db, const std::string& view);

  // The kind of `name` ("table", "view", "virtual", "shadow"), compared byte
  // for byte; "table" when nothing has that exact name.
  [[nodiscard]] static Result<std::string> tableType(sqlite::Database& db, const std::string& name);

  // One column query: PRAGMA table_xinfo when `extended`, else table_info.
  // `kind` is the table's kind from tableType (decides Writable).
  [[nodiscard]] static Result<std::vector<TableInfo>> getTableInfoRows(sqlite::Database& db, const std::string& name,
                                                                       bool extended, std::string_view kind);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Handle> dbs_;
  std::unordered_map<std::string, OpenedDB> opened_;  // guarded by mu_
};

}  // namespace tessaly
