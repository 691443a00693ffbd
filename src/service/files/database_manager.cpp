/*
 * Keeps open SQLite databases findable by ID and answers questions about their tables, columns and
 * triggers. One mutex guards two maps, the handles and the owner records; the calls that open,
 * ping and close a database are made outside it. Opening an ID does not record its owner: the
 * caller does that in a second step. The schema questions share no state of the manager: they read
 * the engine's catalog, chiefly through Cursor and the scan helpers. Column answers build on the
 * table's kind, and for a view on its triggers.
 */
#include "service/files/database_manager.hpp"

#include <sys/stat.h>

#include <cctype>

#include "service/sqlite/quote.hpp"
#include "util/format.hpp"

namespace tessaly {
namespace {

using sqlite::Database;
using sqlite::Rows;
using sqlite::Statement;

constexpr int64_t kSlowFrom = 52'428'800;   // 50 MiB
constexpr int64_t kHugeFrom = 524'288'000;  // 500 MiB

// A query whose first step has already run, so that a failure of that step
// counts as a failure of the query itself: the fallbacks below switch on
// "the statement failed", and an engine may only notice at the first step.
class Cursor {
 public:
  static Result<Cursor> run(Database& db, std::string_view sql, const std::vector<sqlite::Value>& params = {}) {
    auto rows = db.query(sql, params);
    if (!rows) return std::unexpected(rows.error());
    auto first = rows->next();
    if (!first) return std::unexpected(first.error());
    return Cursor(std::move(*rows), *first);
  }

  // The first call hands out the row that run() already stepped to, so a loop over next() misses
  // nothing. An empty result is not stepped again.
  Result<bool> next() {
    if (pending_) {
      pending_ = false;
      return firstRow_;
    }
    if (!firstRow_) return false;
    return rows_.next();
  }

  Statement& stmt() { return rows_.stmt(); }

 private:
  Cursor(Rows rows, bool firstRow) : rows_(std::move(rows)), firstRow_(firstRow) {}

  Rows rows_;
  bool firstRow_;
  bool pending_ = true;
};

Error scanError(std::string_view message) { return Error(ErrorKind::Internal, std::string(message)); }

// Reading a cell the way a typed scan does: NULL cannot become text or a number.
Result<std::string> scanText(Statement& s, int i) {
  if (s.columnType(i) == sqlite::ColumnType::Null) {
    return std::unexpected(
        scanError(format("sql: Scan error on column index %d, name \"%s\": converting NULL to string is unsupported", i,
                         s.columnName(i))));
  }
  // Copied out because SQLite keeps a column's text valid only until the statement moves on.
  return std::string(s.columnText(i));
}

Result<int64_t> scanInt(Statement& s, int i) {
  // Checked before reading, because SQLite converts NULL to 0, which would pass for a real value.
  if (s.columnType(i) == sqlite::ColumnType::Null) {
    return std::unexpected(
        scanError(format("sql: Scan error on column index %d, name \"%s\": converting NULL to int64 is unsupported", i,
                         s.columnName(i))));
  }
  return s.columnInt(i);
}

std::optional<std::string> scanOptionalText(Statement& s, int i) {
  if (s.columnType(i) == sqlite::ColumnType::Null) return std::nullopt;
  return std::string(s.columnText(i));
}

// Demands the exact count, unlike scanTableListRows, which accepts extra columns. Without this
// check a changed layout could put a wrong cell into a field.
Status expectColumns(Statement& s, int want) {
  if (s.columnCount() == want) return {};
  return std::unexpected(
      scanError(format("sql: expected %d destination arguments in Scan, not %d", s.columnCount(), want)));
}

bool editableKind(std::string_view kind) { return kind != "view" && kind != "shadow"; }

// Ignores letter case and leading white space, but needs exactly one space between the three
// words. "create virtual table t using fts5(a)" matches; "CREATE TABLE t(a)" does not.
bool isVirtualDefinition(std::string_view sql) {
  size_t begin = 0;
  while (begin < sql.size() && std::isspace(static_cast<unsigned char>(sql[begin]))) ++begin;
  constexpr std::string_view kPrefix = "CREATE VIRTUAL TABLE";
  // begin is at most sql.size(), so the subtraction cannot wrap, and the loop below stays inside
  // the text.
  if (sql.size() - begin < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(sql[begin + i])) != kPrefix[i]) return false;
  }
  return true;
}

// Reads PRAGMA table_list. nullopt: the result has too few columns to be
// usable, and the caller falls back to sqlite_master.
std::optional<Result<std::vector<TableSummary>>> scanTableListRows(Cursor& rows) {
  Statement& s = rows.stmt();
  // The outer nullopt only asks for the fallback; a failure while reading rows travels in the
  // inner Result and is final.
  if (s.columnCount() < 6) return std::nullopt;
  std::vector<TableSummary> out;
  for (;;) {
    auto more = rows.next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto name = scanText(s, 1);
    if (!name) return std::unexpected(name.error().wrap("scan table_list"));
    auto kind = scanText(s, 2);
    if (!kind) return std::unexpected(kind.error().wrap("scan table_list"));
    auto withoutRowid = scanInt(s, 4);
    if (!withoutRowid) return std::unexpected(withoutRowid.error().wrap("scan table_list"));
    auto strict = scanInt(s, 5);
    if (!strict) return std::unexpected(strict.error().wrap("scan table_list"));
    if (name->starts_with("sqlite_") || *kind == "shadow") continue;
    // Worked out before the push below, which moves the text out of kind.
    bool editable = editableKind(*kind);
    out.push_back(TableSummary{std::move(*name), std::move(*kind), *withoutRowid != 0, *strict != 0, editable});
  }
  return out;
}

// Takes a connection and runs "select 1" on it; the connection goes back on return.
Status ping(Database& db) {
  auto rows = db.query("select 1");
  if (!rows) return std::unexpected(rows.error());
  auto row = rows->next();
  if (!row) return std::unexpected(row.error());
  return {};
}

}  // namespace

Result<DatabaseManager::Handle> DatabaseManager::Open(const std::string& id, const std::string& path,
                                                      Database::Placement allowed) {
  auto db = Database::open(path, std::move(allowed));
  if (!db) return std::unexpected(db.error().wrap("open database " + id));
  // Tested before it is stored, so a file that opens but cannot run a statement never becomes
  // visible to Get.
  if (auto st = ping(**db); !st) {
    (void)(*db)->close();
    return std::unexpected(st.error().wrap("ping database " + id));
  }
  std::lock_guard lock(mu_);
  dbs_[id] = *db;
  return *db;
}

// The caller shares ownership, so the Database object outlives its removal from the map, even
// though Close also calls close() on it.
DatabaseManager::Handle DatabaseManager::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = dbs_.find(id);
  return it == dbs_.end() ? nullptr : it->second;
}

void DatabaseManager::Remember(const std::string& id, OpenedDB opened) {
  std::lock_guard lock(mu_);
  opened_.insert_or_assign(id, std::move(opened));
}

// Returns a copy, which stays usable after the lock is released and the record is erased.
std::optional<OpenedDB> DatabaseManager::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = opened_.find(id);
  if (it == opened_.end()) return std::nullopt;
  return it->second;
}

// An unknown ID and one opened by somebody else give the same nullopt, so a caller cannot tell
// them apart.
std::optional<OpenedDB> DatabaseManager::OwnedBy(const std::string& id, const UserInfo* user) const {
  if (!user) return std::nullopt;
  auto opened = Find(id);
  if (!opened || opened->uid != user->ID) return std::nullopt;
  return opened;
}

Status DatabaseManager::Close(const std::string& id) {
  Handle db;
  {
    std::lock_guard lock(mu_);
    // Erased before the handle is looked up, so a record without a handle goes too.
    opened_.erase(id);
    auto it = dbs_.find(id);
    if (it == dbs_.end()) return {};
    // Taking the handle out under the lock decides who closes it: a second caller finds no entry
    // and returns success.
    db = std::move(it->second);
    dbs_.erase(it);
  }
  return db->close();
}

void DatabaseManager::CloseAll() {
  std::unordered_map<std::string, Handle> all;
  {
    std::lock_guard lock(mu_);
    // The swap empties the registry in one step, so the closing below needs no lock and a
    // concurrent Close cannot find these handles.
    all.swap(dbs_);
  }
  for (auto& [id, db] : all) (void)db->close();
}

std::string DatabaseManager::EvaluateFileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "unknown";
  // Both limits belong to the larger class: 52,428,799 bytes is "direct", 52,428,800 is "slow" and
  // 524,288,000 is "huge".
  if (st.st_size < kSlowFrom) return "direct";
  if (st.st_size >= kHugeFrom) return "huge";
  return "slow";
}

Result<std::vector<std::string>> DatabaseManager::ListTables(Database& db) {
  auto summaries = ListTableSummaries(db);
  if (!summaries) return std::unexpected(summaries.error());
  std::vector<std::string> names;
  names.reserve(summaries->size());
  for (auto& s : *summaries) names.push_back(std::move(s.Name));
  return names;
}

Result<std::vector<TableSummary>> DatabaseManager::listTableSummariesFromSchema(Database& db) {
  auto rows =
      Cursor::run(db, "SELECT name, type, sql FROM sqlite_master WHERE type IN ('table', 'view') ORDER BY name");
  if (!rows) return std::unexpected(rows.error().wrap("list tables"));
  std::vector<TableSummary> out;
  for (;;) {
    auto more = rows->next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    Statement& s = rows->stmt();
    auto name = scanText(s, 0);
    if (!name) return std::unexpected(name.error().wrap("scan table summary"));
    auto kind = scanText(s, 1);
    if (!kind) return std::unexpected(kind.error().wrap("scan table summary"));
    // Read as optional so that a missing definition leaves the kind as it is instead of failing
    // the whole list.
    std::optional<std::string> sql = scanOptionalText(s, 2);
    if (name->starts_with("sqlite_")) continue;
    // sqlite_master gives virtual tables the type "table"; only their definition tells them apart.
    if (*kind == "table" && sql && isVirtualDefinition(*sql)) *kind = "virtual";
    bool editable = editableKind(*kind);
    out.push_back(TableSummary{std::move(*name), std::move(*kind), false, false, editable});
  }
  return out;
}

Result<std::vector<TableSummary>> DatabaseManager::ListTableSummaries(Database& db) {
  auto rows = Cursor::run(db, "PRAGMA table_list");
  if (rows) {
    if (auto listed = scanTableListRows(*rows)) return std::move(*listed);
  } else if (rows.error().is(ErrorKind::Busy)) {
    // A lock is no reason to try another statement: it would wait as long again.
    return std::unexpected(rows.error().wrap("list tables"));
  }
  return listTableSummariesFromSchema(db);
}

Result<std::optional<std::string>> DatabaseManager::GetCreateStatement(Database& db, const std::string& name) {
  auto rows =
      db.query("SELECT sql FROM sqlite_schema WHERE name = ? AND type IN ('table', 'view')", {sqlite::Value{name}});
  if (!rows) return std::unexpected(rows.error());
  auto row = rows->next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(rows->stmt().columnText(0)));
}

Result<std::string> DatabaseManager::tableType(Database& db, const std::string& name) {
  if (auto rows = Cursor::run(db, "PRAGMA table_list")) {
    for (;;) {
      auto more = rows->next();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      Statement& s = rows->stmt();
      auto checked = expectColumns(s, 6);
      if (!checked) return std::unexpected(checked.error().wrap("scan table_list for " + name));
      auto rowName = scanText(s, 1);
      if (!rowName) return std::unexpected(rowName.error().wrap("scan table_list for " + name));
      auto kind = scanText(s, 2);
      if (!kind) return std::unexpected(kind.error().wrap("scan table_list for " + name));
      // The list spans all schemas of the connection, so the first entry with this name decides.
      // "Users" does not match "users".
      if (*rowName == name) return std::move(*kind);
    }
  }
  auto rows = Cursor::run(db, "SELECT type, sql FROM sqlite_master WHERE name = ?", {name});
  if (!rows) return std::unexpected(rows.error().wrap("lookup table type for " + name));
  auto more = rows->next();
  if (!more) return std::unexpected(more.error().wrap("lookup table type for " + name));
  // An unknown name is no error here; GetTableSchema goes on and gets an empty column list for it.
  if (!*more) return std::string("table");
  auto kind = scanText(rows->stmt(), 0);
  if (!kind) return std::unexpected(kind.error().wrap("lookup table type for " + name));
  std::optional<std::string> sql = scanOptionalText(rows->stmt(), 1);
  if (*kind == "table" && sql && isVirtualDefinition(*sql)) return std::string("virtual");
  return std::move(*kind);
}

Result<std::vector<TableInfo>> DatabaseManager::getTableInfoRows(Database& db, const std::string& name, bool extended,
                                                                 std::string_view kind) {
  // A pragma argument cannot be a bound parameter, hence the literal.
  std::string sql = format("PRAGMA %s(%s)", extended ? "table_xinfo" : "table_info", sqlite::quoteLiteral(name));
  auto rows = Cursor::run(db, sql);
  if (!rows) return std::unexpected(rows.error().wrap("get schema for " + name));
  const bool writableKind = editableKind(kind);
  std::vector<TableInfo> out;
  for (;;) {
    auto more = rows->next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    Statement& s = rows->stmt();
    TableInfo info;
    // Gathers the failures of one row in one place, so that each gets the same "scan column info"
    // context below.
    auto read = [&]() -> Status {
      // table_xinfo has the six columns of table_info plus the hidden flag at index 6.
      if (auto st = expectColumns(s, extended ? 7 : 6); !st) return st;
      auto cid = scanInt(s, 0);
      if (!cid) return std::unexpected(cid.error());
      auto colName = scanText(s, 1);
      if (!colName) return std::unexpected(colName.error());
      auto type = scanText(s, 2);
      if (!type) return std::unexpected(type.error());
      auto notNull = scanInt(s, 3);
      if (!notNull) return std::unexpected(notNull.error());
      auto pk = scanInt(s, 5);
      if (!pk) return std::unexpected(pk.error());
      info.CID = *cid;
      info.Name = std::move(*colName);
      info.Type = std::move(*type);
      info.NotNull = *notNull != 0;
      // Absent means no DEFAULT clause; a column declared DEFAULT NULL has the text "NULL" here.
      info.DefaultValue = scanOptionalText(s, 4);
      // Follows the key's order, not the table's: PRIMARY KEY (b, a) gives b position 1 and a
      // position 2.
      info.PrimaryKeyPos = *pk;
      info.PrimaryKey = *pk > 0;
      if (extended) {
        auto hidden = scanInt(s, 6);
        if (!hidden) return std::unexpected(hidden.error());
        info.Hidden = *hidden;
      }
      // Without the extended form Hidden keeps its 0, so no column counts as generated and the
      // table's kind alone decides Writable.
      info.Generated = info.Hidden == 2 || info.Hidden == 3;
      info.Writable = info.Hidden == 0 && writableKind;
      return {};
    };
    if (auto st = read(); !st) return std::unexpected(st.error().wrap("scan column info"));
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<TableInfo>> DatabaseManager::GetTableSchema(Database& db, const std::string& table) {
  auto kind = tableType(db, table);
  if (!kind) return std::unexpected(kind.error());
  auto columns = getTableInfoRows(db, table, true, *kind);
  if (!columns) return std::unexpected(columns.error());
  if (columns->empty()) columns = getTableInfoRows(db, table, false, *kind);
  if (!columns || *kind != "view") return columns;
  // A view's columns take writes when its triggers carry out an insert or an update.
  auto instead = GetInsteadOf(db, table);
  if (!instead) return std::unexpected(instead.error());
  if (instead->insert || instead->update) {
    // Replaces the false that getTableInfoRows set for a view; hidden and generated columns stay
    // closed to writes.
    for (auto& column : *columns) column.Writable = column.Hidden == 0;
  }
  return columns;
}

InsteadOf insteadOfIn(std::string_view triggerSql) {
  // Words of the head, up to ON: CREATE [TEMP] TRIGGER [IF NOT EXISTS] name INSTEAD OF <op> ...
  std::string upper;
  // Only the head matters, so a long trigger body is not copied. The cast is needed because
  // toupper is undefined for negative char values.
  for (char c : triggerSql.substr(0, 4096)) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> words;
  std::string word;
  for (char c : upper) {
    // Quotes and punctuation end a word, so the quoted name "my-log" becomes MY and LOG.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has unspecified content; clearing it makes the next word start empty.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  InsteadOf out;
  for (size_t i = 0; i + 2 < words.size(); ++i) {
    // Stopping here keeps the trigger's body out of the search: AFTER INSERT ON t ends with all
    // three flags false. In CREATE TRIGGER t INSTEAD OF UPDATE OF a ON v, INSTEAD is word 3, so
    // word 5, UPDATE, sets update.
    if (words[i] == "ON" || words[i] == "BEGIN") break;
    if (words[i] != "INSTEAD" || words[i + 1] != "OF") continue;
    out.insert = words[i + 2] == "INSERT";
    out.update = words[i + 2] == "UPDATE";
    out.remove = words[i + 2] == "DELETE";
    break;
  }
  return out;
}

Result<InsteadOf> DatabaseManager::GetInsteadOf(Database& db, const std::string& view) {
  auto rows = Cursor::run(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?", {view});
  if (!rows) return std::unexpected(rows.error().wrap("list triggers of " + view));
  InsteadOf all;
  for (;;) {
    auto more = rows->next();
    if (!more) return std::unexpected(more.error().wrap("list triggers of " + view));
    if (!*more) break;
    InsteadOf one = insteadOfIn(scanOptionalText(rows->stmt(), 0).value_or(""));
    // The flags add up over the triggers: one for INSERT and one for DELETE leave only update
    // false. A view without triggers keeps all three false.
    all.insert |= one.insert;
    all.update |= one.update;
    all.remove |= one.remove;
  }
  return all;
}

}  // namespace tessaly
