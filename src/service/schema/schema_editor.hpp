// Changes of a database's structure: tables, columns and indexes.
//
// A change is described as data (SchemaChange) and turned into the SQL
// statements that make it (planSchemaChange, a pure function of the change
// and the table's current shape, so the same statements serve the preview
// and the apply). applySchemaChange reads the shape again and runs the
// statements in one transaction under the file's write gate: the change
// happens whole or the file stays as it was.
//
// Columns are renamed, added and dropped with ALTER TABLE where the engine
// can; a column it refuses to drop (part of the primary key, a UNIQUE
// constraint, an index or a foreign key) is dropped by rebuilding the
// table: a new table with the edited definition, the rows copied over, the
// old one dropped, the new one renamed, its indexes, and every view and
// trigger of the file, made again, and the foreign keys checked before the
// commit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/history/change_recorder.hpp"
#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

struct ColumnSpec {
  std::string name;
  std::string type;  // declared type, may be empty
  bool primaryKey = false;
  bool notNull = false;
  bool unique = false;
  std::optional<std::string> def;  // a default as the user wrote it: literal or expression
};

struct IndexSpec {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  std::string where;  // a partial index's condition, empty for none
};

enum class SchemaOp {
  CreateTable,   // table, columns, strict, withoutRowid
  AddColumn,     // table, columns[0]
  RenameColumn,  // table, column, newName
  DropColumn,    // table, column
  RenameTable,   // table, newName
  DropTable,     // table
  DropView,      // table (the view's name)
  CreateIndex,   // table, index
  DropIndex,     // index.name
};

struct SchemaChange {
  SchemaOp op = SchemaOp::CreateTable;
  std::string table;
  std::vector<ColumnSpec> columns;
  std::string column;
  std::string newName;
  bool strict = false;
  bool withoutRowid = false;
  IndexSpec index;
};

// What planSchemaChange needs to know of the file: the table's definition
// and everything a rebuild has to make again.
struct SchemaObject {
  std::string type;  // "index", "view" or "trigger"
  std::string name;
  std::string sql;
};

struct TableShape {
  bool exists = false;
  std::string createSql;
  std::vector<std::string> columns;                    // its columns, in order
  std::vector<std::string> generated;                  // those of them computed by the engine (not copied by a rebuild)
  std::vector<std::string> primaryKey;                 // columns of the primary key
  std::vector<std::string> indexed;                    // columns in any index, UNIQUE or foreign key of the table
  std::vector<SchemaObject> indexes;                   // the table's indexes that have a CREATE text
  std::vector<std::vector<std::string>> indexColumns;  // their columns, by position
  std::vector<SchemaObject> viewsAndTriggers;          // all of the file's, in creation order
};

struct SchemaPlan {
  std::vector<std::string> statements;
  bool destructive = false;  // drops something, or rebuilds a table
  bool rebuild = false;      // the statements are a table rebuild: foreign keys are checked before the commit
};

// Reads the shape of `table` (exists = false when there is none) on a
// connection of `db`.
[[nodiscard]] Result<TableShape> readTableShape(sqlite::Database& db, const std::string& table);

// The statements for `change` given the table's `shape` (ignored by the
// operations that do not touch an existing table). ErrorKind::InvalidInput
// for a change that is malformed or cannot be made (an empty name, a bad
// type, default or condition, a missing column), ErrorKind::NotFound when
// the table or column is not there.
[[nodiscard]] Result<SchemaPlan> planSchemaChange(const SchemaChange& change, const TableShape& shape);

// planSchemaChange on the file's current shape.
[[nodiscard]] Result<SchemaPlan> previewSchemaChange(sqlite::Database& db, const SchemaChange& change);

// Makes `change` in one transaction under the write gate and answers the
// statements it ran. The plan is made again inside the transaction, so it
// fits the file as it is then. A rebuild turns foreign keys off for its
// connection before the transaction when they were on (they cannot change
// inside one) and back after, and refuses to commit when
// PRAGMA foreign_key_check finds a violation (ErrorKind::Constraint
// "foreign key violation: ..."). Errors from the engine keep their kind;
// on any error the transaction is rolled back.
// The change is recorded to `recording` as a "structure" change, with a copy
// of the file from before it (StructureRecord, change_recorder.hpp).
[[nodiscard]] Result<SchemaPlan> applySchemaChange(sqlite::Database& db, const SchemaChange& change,
                                                   const Recording& recording = {});

}  // namespace tessaly
