// Comparing two database files: the open one (left) with another one of the
// user's files or a copy the change history keeps (right).
//
// Rows are matched by the table's primary key, by rowid where a table has no
// declared key, and as whole rows counted as a multiset where neither exists
// (views). Every comparison walks both sides in the same order with one
// statement each and merges the two streams, so memory does not grow with
// the number of rows; both sides are read in one read transaction each.
//
// Values are equal as the engine's IS operator sees them with the binary
// collation, which is what sqldiff compares with: NULL equals only NULL, an
// integer and a real of the same value are equal (1 and 1.0), text never
// equals a BLOB, text and BLOBs compare by their bytes.
//
// A table whose columns differ between the sides is compared on the columns
// both have (by name). Tables and views named sqlite_* are the engine's and
// are not listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/files/export_stream.hpp"
#include "service/files/file_manager.hpp"
#include "service/history/change_recorder.hpp"
#include "service/sqlite/database.hpp"
#include "service/sqlite/value.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"

namespace tessaly {

// The other side of a comparison, opened for reading only: no statement run
// on it may change it.
class CompareSide {
 public:
  // Opens `path`, a file that exists; `allowed` (may be null) judges the
  // kernel's path of the opened file as Database::open does. A file that is
  // not a database fails with ErrorKind::InvalidInput code NOT_A_DATABASE
  // (an empty file is an empty database); a missing one with
  // ErrorKind::FileNotFound.
  [[nodiscard]] static Result<CompareSide> open(const std::string& path, sqlite::Database::Placement allowed);

  sqlite::Database& db() const { return *db_; }
  CompareSide(CompareSide&&) noexcept = default;
  CompareSide& operator=(CompareSide&&) noexcept = default;
  CompareSide(const CompareSide&) = delete;
  CompareSide& operator=(const CompareSide&) = delete;
  ~CompareSide();

 private:
  explicit CompareSide(std::shared_ptr<sqlite::Database> db) : db_(std::move(db)) {}
  std::shared_ptr<sqlite::Database> db_;
};

struct SchemaDifference {
  std::string type;  // "table", "view", "index", "trigger"
  std::string name;
  std::string change;                      // "added" (right only), "removed" (left only), "changed"
  std::optional<std::string> left, right;  // the CREATE statements
};

struct TableDifference {
  std::string name;
  int64_t onlyLeft = 0;
  int64_t onlyRight = 0;
  int64_t changed = 0;
  std::string matchedBy;  // "key", "rowid" or "content"
  bool columnsDiffer = false;
  std::vector<std::string> sharedColumns;  // the columns compared, when columnsDiffer
  std::string note;
};

struct CompareSummary {
  bool sameFile = false;  // both sides are one file: nothing was read
  std::vector<SchemaDifference> schema;
  std::vector<TableDifference> tables;  // tables and views present on both sides

  bool same() const;
};

// The differences of structure and, for every table and view on both sides,
// how many rows are only on one side or differ. Errors: the engine's (a
// damaged file: ErrorKind::Corrupt); ErrorKind::Interrupted once `scope` is
// done.
[[nodiscard]] Result<CompareSummary> compareDatabases(sqlite::Database& left, sqlite::Database& right,
                                                      const CancelScope& scope);

enum class DiffKind { OnlyLeft, OnlyRight, Changed };

struct ColumnChange {
  std::string column;
  sqlite::Value left, right;
};

struct DiffRow {
  std::vector<sqlite::Value> key;     // the key's values (the rowid for "rowid"); empty for "content"
  std::vector<sqlite::Value> values;  // onlyLeft/onlyRight: the row's compared columns
  int64_t count = 1;                  // "content": how many more times the row is on that side
  std::vector<ColumnChange> changes;  // changed: the columns that differ
};

struct DiffPage {
  std::string matchedBy;
  std::vector<std::string> keyColumns;  // names of DiffRow::key
  std::vector<std::string> columns;     // names of DiffRow::values
  std::vector<DiffRow> rows;
  bool more = false;  // rows of this kind follow the page
};

// Rows `offset`..`offset + limit` of one kind of difference in `table` (a
// table or view on both sides; otherwise ErrorKind::NotFound code
// TABLE_NOT_FOUND), in key order. Each page walks the table from its start:
// memory stays bounded, time grows with the offset.
[[nodiscard]] Result<DiffPage> compareRows(sqlite::Database& left, sqlite::Database& right, const std::string& table,
                                           DiffKind kind, int64_t offset, int64_t limit, const CancelScope& scope);

// Streams an SQL script that turns left into right: schema statements
// first, then per table DELETE, UPDATE and INSERT with every value as an
// exact literal, then the indexes, triggers and views, all in one
// transaction. A failure before the first byte is returned; after it the
// stream is broken off.
[[nodiscard]] Status writePatch(sqlite::Database& left, sqlite::Database& right, const std::string& fileName,
                                const CancelScope& scope, ExportStream& out);

struct AppliedPatch {
  int64_t statements = 0;
  int64_t changes = 0;  // rows inserted, updated or deleted
};

// Turns left into right: the patch of writePatch, written to a temporary
// file and run on `left` as an SQL script import runs one (runScript in
// service/script/script_import.hpp): all or nothing under the file's write
// gate, recorded in `recording`'s change history as one change of kind
// "script" with a copy of the file from before it. The patch is read before
// the gate is taken: a change committed by someone else in between stays,
// with the patch applied over it (or the run fails and changes nothing).
// Errors: those of writePatch and runScript.
[[nodiscard]] Result<AppliedPatch> applyPatch(sqlite::Database& left, sqlite::Database& right, const FileManager& files,
                                              const std::string& uid, const Recording& recording,
                                              const CancelScope& scope);

}  // namespace tessaly
