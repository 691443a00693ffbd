#include "service/schema/schema_editor.hpp"

#include <algorithm>
#include <cctype>

#include "service/schema/schema_text.hpp"
#include "service/sqlite/quote.hpp"

namespace tessaly {
namespace {

using sqlite::quoteIdent;

// SQLite compares column names without regard to ASCII case, so "Id" and "id" must count as one
// name here. The casts matter: tolower is undefined for a negative char, which a UTF-8 byte can
// be.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return sameName(n, name); });
}

std::unexpected<Error> invalid(std::string message) { return fail(ErrorKind::InvalidInput, std::move(message)); }

Status needName(const std::string& name, std::string_view what) {
  if (name.empty()) return invalid(std::string(what) + " is required");
  return {};
}

// One column definition as it goes into CREATE TABLE or ADD COLUMN.
Result<std::string> columnDefinition(const ColumnSpec& c, bool inlinePrimaryKey) {
  if (auto ok = needName(c.name, "a column name"); !ok) return fail(ok.error());
  if (auto ok = checkTypeName(c.type); !ok) return fail(ok.error().wrap("column " + c.name));
  std::string sql = quoteIdent(c.name);
  if (!c.type.empty()) sql += " " + c.type;
  // The key is written here only when one column forms it. With two or more, createTable adds a
  // PRIMARY KEY clause after the columns, since SQLite refuses a table with two inline keys.
  if (c.primaryKey && inlinePrimaryKey) sql += " PRIMARY KEY";
  if (c.notNull) sql += " NOT NULL";
  if (c.unique) sql += " UNIQUE";
  if (c.def) {
    if (auto ok = checkExpression(*c.def, "the default of " + c.name); !ok) return fail(ok.error());
    sql += " DEFAULT " + defaultClause(*c.def);
  }
  return sql;
}

Result<SchemaPlan> createTable(const SchemaChange& change, const TableShape& shape) {
  if (auto ok = needName(change.table, "a table name"); !ok) return fail(ok.error());
  if (shape.exists) return invalid("a table named " + change.table + " already exists");
  if (change.columns.empty()) return invalid("a table needs at least one column");
  std::vector<std::string> names, keys;
  for (const auto& c : change.columns) {
    // Compared without case against the columns before it, so "Id" followed by "id" is refused
    // here rather than by the engine.
    if (contains(names, c.name)) return invalid("the column name " + c.name + " is used twice");
    names.push_back(c.name);
    if (c.primaryKey) keys.push_back(c.name);
  }
  if (change.withoutRowid && keys.empty()) return invalid("a table WITHOUT ROWID needs a primary key");
  std::string sql = "CREATE TABLE " + quoteIdent(change.table) + " (";
  for (size_t i = 0; i < change.columns.size(); ++i) {
    auto def = columnDefinition(change.columns[i], keys.size() == 1);
    if (!def) return fail(def.error());
    sql += (i ? ", " : "") + *def;
  }
  // Columns a and b both marked as keys give PRIMARY KEY ("a", "b"), in the order of the request's
  // columns.
  if (keys.size() > 1) {
    sql += ", PRIMARY KEY (";
    for (size_t i = 0; i < keys.size(); ++i) sql += (i ? ", " : "") + quoteIdent(keys[i]);
    sql += ")";
  }
  sql += ")";
  std::vector<std::string> options;
  if (change.withoutRowid) options.emplace_back("WITHOUT ROWID");
  if (change.strict) options.emplace_back("STRICT");
  // The first option follows a space and the next a comma: ") WITHOUT ROWID, STRICT".
  for (size_t i = 0; i < options.size(); ++i) sql += (i ? ", " : " ") + options[i];
  // In the plans built here the first flag is true for changes that drop something, the second
  // only for a table rebuild, which makes applySchemaChange switch foreign keys off and check them
  // before the commit.
  return SchemaPlan{{sql}, false, false};
}

Status needTable(const SchemaChange& change, const TableShape& shape) {
  if (auto ok = needName(change.table, "a table name"); !ok) return ok;
  if (!shape.exists) return fail(ErrorKind::NotFound, "no such table: " + change.table);
  return {};
}

Status needColumn(const SchemaChange& change, const TableShape& shape) {
  if (auto ok = needName(change.column, "a column name"); !ok) return ok;
  if (!contains(shape.columns, change.column)) {
    return fail(ErrorKind::NotFound, "no such column: " + change.table + "." + change.column);
  }
  return {};
}

Result<SchemaPlan> addColumn(const SchemaChange& change, const TableShape& shape) {
  if (auto ok = needTable(change, shape); !ok) return fail(ok.error());
  if (change.columns.size() != 1) return invalid("add exactly one column");
  ColumnSpec c = change.columns[0];
  if (contains(shape.columns, c.name)) return invalid("the table already has a column " + c.name);
  if (c.primaryKey) return invalid("a column added to an existing table cannot join its primary key");
  // The rows already in the table need a value for the new column; without a default they would
  // hold NULL against the constraint.
  if (c.notNull && !c.def) return invalid("a NOT NULL column added to an existing table needs a default");
  // ADD COLUMN takes no UNIQUE constraint; a unique index does the same job.
  bool unique = c.unique;
  // Cleared on the local copy, so that columnDefinition leaves UNIQUE out of the ADD COLUMN text;
  // the index below takes its place.
  c.unique = false;
  auto def = columnDefinition(c, false);
  if (!def) return fail(def.error());
  SchemaPlan plan{{"ALTER TABLE " + quoteIdent(change.table) + " ADD COLUMN " + *def}, false, false};
  if (unique) {
    // Comes second because the column must exist first. For table users and column email the index
    // is users_email_unique. If a non-null default gives several existing rows the same value,
    // this statement fails and the transaction takes the new column back too.
    plan.statements.push_back("CREATE UNIQUE INDEX " + quoteIdent(change.table + "_" + c.name + "_unique") + " ON " +
                              quoteIdent(change.table) + " (" + quoteIdent(c.name) + ")");
  }
  return plan;
}

// The documented rebuild of a table without `dropped`: the rows copied into a
// new table with the edited definition, which then takes the old one's place.
Result<SchemaPlan> rebuildWithout(const SchemaChange& change, const TableShape& shape, const std::string& dropped) {
  auto def = splitTableDefinition(shape.createSql);
  if (!def) return fail(def.error().wrap("cannot rebuild " + change.table));
  std::vector<std::string> kept;
  for (const auto& element : def->elements) {
    auto name = elementColumnName(element);
    // A column definition goes only if it is the dropped column's own; an element that is not a
    // column goes whole if it mentions that column. Dropping b from PRIMARY KEY (a, b) therefore
    // removes the key and does not narrow it to a.
    if (name ? sameName(*name, dropped) : mentionsIdentifier(element, dropped)) continue;
    kept.push_back(element);
  }
  std::string temp = change.table + "_rebuild";
  std::string create = "CREATE TABLE " + quoteIdent(temp) + " (";
  for (size_t i = 0; i < kept.size(); ++i) create += (i ? ", " : "") + kept[i];
  // The tail has to bring the closing parenthesis, as none is added here.
  create += def->tail;
  std::string columns;
  // Generated columns cannot be inserted into; the new table computes them from its own
  // definition. The same list serves both sides of the copy, so values and columns stay paired.
  for (const auto& c : shape.columns) {
    if (!sameName(c, dropped) && !contains(shape.generated, c))
      columns += (columns.empty() ? "" : ", ") + quoteIdent(c);
  }

  SchemaPlan plan{{}, true, true};
  auto& s = plan.statements;
  s.push_back(create);
  s.push_back("INSERT INTO " + quoteIdent(temp) + " (" + columns + ") SELECT " + columns + " FROM " +
              quoteIdent(change.table));
  // Views and triggers anywhere in the file may name the table; the rename
  // below checks them all, so they step aside and come back afterwards.
  for (const auto& o : shape.viewsAndTriggers) {
    // Triggers go before views: dropping a view removes its INSTEAD OF triggers as well, and a
    // later DROP TRIGGER for one of them would fail.
    if (o.type == "trigger") s.push_back("DROP TRIGGER " + quoteIdent(o.name));
  }
  for (auto o = shape.viewsAndTriggers.rbegin(); o != shape.viewsAndTriggers.rend(); ++o) {
    if (o->type == "view") s.push_back("DROP VIEW " + quoteIdent(o->name));
  }
  // This also removes the table's indexes and frees their names, so they can only be created again
  // after it. With foreign keys enforced, DROP TABLE would first delete the rows and could set off
  // cascades in other tables, which is why a rebuild runs with them off.
  s.push_back("DROP TABLE " + quoteIdent(change.table));
  s.push_back("ALTER TABLE " + quoteIdent(temp) + " RENAME TO " + quoteIdent(change.table));
  for (size_t i = 0; i < shape.indexes.size(); ++i) {
    // An index over the dropped column goes with it.
    if (i < shape.indexColumns.size() && contains(shape.indexColumns[i], dropped)) continue;
    s.push_back(shape.indexes[i].sql);
  }
  // Views return in their stored order, the reverse of the drops, and before the triggers, since
  // an INSTEAD OF trigger needs its view to exist.
  for (const auto& o : shape.viewsAndTriggers) {
    if (o.type == "view") s.push_back(o.sql);
  }
  for (const auto& o : shape.viewsAndTriggers) {
    if (o.type == "trigger") s.push_back(o.sql);
  }
  return plan;
}

Result<SchemaPlan> dropColumn(const SchemaChange& change, const TableShape& shape) {
  if (auto ok = needTable(change, shape); !ok) return fail(ok.error());
  if (auto ok = needColumn(change, shape); !ok) return fail(ok.error());
  if (shape.columns.size() < 2) return invalid("a table must keep at least one column");
  // ALTER TABLE ... DROP COLUMN refuses a column that a key, an index or a
  // foreign key uses.
  if (contains(shape.primaryKey, change.column) || contains(shape.indexed, change.column)) {
    // The shape's list of indexed columns also holds the foreign key columns, so this test covers
    // all three cases.
    return rebuildWithout(change, shape, change.column);
  }
  return SchemaPlan{
      {"ALTER TABLE " + quoteIdent(change.table) + " DROP COLUMN " + quoteIdent(change.column)}, true, false};
}

Result<SchemaPlan> createIndex(const SchemaChange& change, const TableShape& shape) {
  if (auto ok = needTable(change, shape); !ok) return fail(ok.error());
  const IndexSpec& index = change.index;
  if (auto ok = needName(index.name, "an index name"); !ok) return fail(ok.error());
  if (index.columns.empty()) return invalid("an index needs at least one column");
  std::string sql = std::string("CREATE ") + (index.unique ? "UNIQUE " : "") + "INDEX " + quoteIdent(index.name) +
                    " ON " + quoteIdent(change.table) + " (";
  for (size_t i = 0; i < index.columns.size(); ++i) {
    // Each entry must be a column of the table, so an expression such as lower(name) is refused as
    // an unknown column.
    if (!contains(shape.columns, index.columns[i])) {
      return fail(ErrorKind::NotFound, "no such column: " + change.table + "." + index.columns[i]);
    }
    sql += (i ? ", " : "") + quoteIdent(index.columns[i]);
  }
  sql += ")";
  if (!index.where.empty()) {
    // The condition goes into the statement as SQL text and cannot be bound, so it has to pass
    // this check before it is added.
    if (auto ok = checkExpression(index.where, "the index condition", shape.columns); !ok) return fail(ok.error());
    sql += " WHERE (" + index.where + ")";
  }
  return SchemaPlan{{sql}, false, false};
}

// Runs a query with one bound argument and collects the first column of its rows. No rows gives an
// empty list; an error midway discards what was read.
Result<std::vector<std::string>> readNames(sqlite::Connection& conn, const std::string& sql, const std::string& arg) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, sqlite::Value{arg}); !bound) return fail(bound.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return names;
    names.emplace_back(stmt->columnText(0));
  }
}

// An empty or unknown name is no error: the shape comes back with exists unset, and the planner
// decides what that means. CREATE TABLE needs it so, and dropping a view or an index doesn't look
// at the shape. A view's name also counts as unknown, because only tables are looked up.
Result<TableShape> readShape(sqlite::Connection& conn, const std::string& table) {
  TableShape shape;
  if (table.empty()) return shape;
  auto create = readNames(conn, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?", table);
  if (!create) return fail(create.error());
  if (create->empty()) return shape;
  shape.exists = true;
  shape.createSql = create->front();
  {
    // table_xinfo is used because table_info leaves generated columns out, and the rebuild must
    // know them to skip them in its copy.
    auto stmt = conn.prepare("SELECT name, pk, hidden FROM pragma_table_xinfo(?) ORDER BY cid");
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind(1, sqlite::Value{table}); !bound) return fail(bound.error());
    std::vector<std::pair<int64_t, std::string>> keys;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      std::string name(stmt->columnText(0));
      int64_t hidden = stmt->columnInt(2);  // 1: hidden column of a virtual table; 2, 3: generated
      if (hidden != 1) shape.columns.push_back(name);
      if (hidden == 2 || hidden == 3) shape.generated.push_back(name);
      // pk is the column's position in the key, from 1, or 0 outside it. For columns a, b and
      // PRIMARY KEY (b, a), a has 2 and b has 1, so sorting the pairs gives b, a.
      if (stmt->columnInt(1) > 0) keys.emplace_back(stmt->columnInt(1), name);
    }
    std::sort(keys.begin(), keys.end());
    for (auto& k : keys) shape.primaryKey.push_back(k.second);
  }
  // This list includes the automatic indexes behind UNIQUE and PRIMARY KEY, which have no SQL of
  // their own but still prevent a plain DROP COLUMN. Index terms that are expressions have no name
  // and are left out.
  auto allIndexes = readNames(conn, "SELECT name FROM pragma_index_list(?)", table);
  if (!allIndexes) return fail(allIndexes.error());
  for (const auto& index : *allIndexes) {
    auto columns = readNames(conn, "SELECT name FROM pragma_index_info(?) WHERE name IS NOT NULL", index);
    if (!columns) return fail(columns.error());
    shape.indexed.insert(shape.indexed.end(), columns->begin(), columns->end());
  }
  auto foreign = readNames(conn, "SELECT \"from\" FROM pragma_foreign_key_list(?)", table);
  if (!foreign) return fail(foreign.error());
  shape.indexed.insert(shape.indexed.end(), foreign->begin(), foreign->end());

  // Automatic indexes have NULL as sql and are skipped, as the rebuilt table's constraints create
  // them anew. Indexes are read for this table only, views and triggers for the whole database.
  auto objects = conn.prepare(
      "SELECT type, name, sql, tbl_name FROM sqlite_schema WHERE sql IS NOT NULL AND "
      "(type IN ('view', 'trigger') OR (type = 'index' AND tbl_name = ?)) ORDER BY rowid");
  if (!objects) return fail(objects.error());
  if (auto bound = objects->bind(1, sqlite::Value{table}); !bound) return fail(bound.error());
  for (;;) {
    auto row = objects->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    SchemaObject o{std::string(objects->columnText(0)), std::string(objects->columnText(1)),
                   std::string(objects->columnText(2))};
    if (o.type == "index") shape.indexes.push_back(std::move(o));
    else shape.viewsAndTriggers.push_back(std::move(o));
  }
  // Fills indexColumns in step with indexes, entry i describing index i; rebuildWithout relies on
  // that pairing.
  for (const auto& index : shape.indexes) {
    auto columns = readNames(conn, "SELECT name FROM pragma_index_info(?) WHERE name IS NOT NULL", index.name);
    if (!columns) return fail(columns.error());
    shape.indexColumns.push_back(std::move(*columns));
  }
  return shape;
}

// One step is enough for the statements run through here: those that change the schema or copy
// rows finish within it. The result tells whether a row came back.
Result<bool> stepOnce(sqlite::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  return stmt->step();
}

Result<bool> pragmaFlag(sqlite::Connection& conn, const std::string& pragma) {
  auto stmt = conn.prepare("PRAGMA " + pragma);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row && stmt->columnInt(0) != 0;
}

// A failing statement was built from the user's change: unless the engine
// says otherwise (locked, damaged, interrupted, a constraint), the change is
// what is wrong.
Error statementError(const Error& e, const std::string& sql) {
  Error wrapped = e.wrap(sql);
  if (e.is(ErrorKind::Internal)) return Error(ErrorKind::InvalidInput, wrapped.message());
  return wrapped;
}

// Checks every table, not just the changed one, so a violation that was there before also stops a
// rebuild. Only the first one found is named in the message.
Status foreignKeysHold(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT \"table\", rowid, parent FROM pragma_foreign_key_check");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return {};
  std::string where = std::string(stmt->columnText(0)) + " row " + std::to_string(stmt->columnInt(1)) +
                      " refers to a missing row of " + std::string(stmt->columnText(2));
  return fail(ErrorKind::Constraint, "foreign key violation: " + where);
}

}  // namespace

// Works from its arguments alone, so equal input gives equal statements, which applySchemaChange
// relies on when it compares two plans. Whether a new name is already taken in a rename is left to
// the engine.
Result<SchemaPlan> planSchemaChange(const SchemaChange& change, const TableShape& shape) {
  switch (change.op) {
    case SchemaOp::CreateTable: return createTable(change, shape);
    case SchemaOp::AddColumn: return addColumn(change, shape);
    case SchemaOp::RenameColumn: {
      if (auto ok = needTable(change, shape); !ok) return fail(ok.error());
      if (auto ok = needColumn(change, shape); !ok) return fail(ok.error());
      if (auto ok = needName(change.newName, "the new column name"); !ok) return fail(ok.error());
      return SchemaPlan{{"ALTER TABLE " + quoteIdent(change.table) + " RENAME COLUMN " + quoteIdent(change.column) +
                         " TO " + quoteIdent(change.newName)},
                        false,
                        false};
    }
    case SchemaOp::DropColumn: return dropColumn(change, shape);
    case SchemaOp::RenameTable: {
      if (auto ok = needTable(change, shape); !ok) return fail(ok.error());
      if (auto ok = needName(change.newName, "the new table name"); !ok) return fail(ok.error());
      return SchemaPlan{
          {"ALTER TABLE " + quoteIdent(change.table) + " RENAME TO " + quoteIdent(change.newName)}, false, false};
    }
    case SchemaOp::DropTable: {
      if (auto ok = needTable(change, shape); !ok) return fail(ok.error());
      return SchemaPlan{{"DROP TABLE " + quoteIdent(change.table)}, true, false};
    }
    // The view's name travels in the table field, and its existence is not checked here, as the
    // shape describes tables only.
    case SchemaOp::DropView: {
      if (auto ok = needName(change.table, "a view name"); !ok) return fail(ok.error());
      return SchemaPlan{{"DROP VIEW " + quoteIdent(change.table)}, true, false};
    }
    case SchemaOp::CreateIndex: return createIndex(change, shape);
    case SchemaOp::DropIndex: {
      if (auto ok = needName(change.index.name, "an index name"); !ok) return fail(ok.error());
      return SchemaPlan{{"DROP INDEX " + quoteIdent(change.index.name)}, true, false};
    }
  }
  return invalid("unknown change");
}

Result<TableShape> readTableShape(sqlite::Database& db, const std::string& table) {
  auto lease = db.acquire();
  if (!lease) return fail(lease.error());
  return readShape(lease->conn(), table);
}

// Takes no write gate and runs none of the planned statements, so the table may change before the
// plan is applied; applySchemaChange makes its own plan.
Result<SchemaPlan> previewSchemaChange(sqlite::Database& db, const SchemaChange& change) {
  auto shape = readTableShape(db, change.table);
  if (!shape) return fail(shape.error());
  return planSchemaChange(change, *shape);
}

Result<SchemaPlan> applySchemaChange(sqlite::Database& db, const SchemaChange& change, const Recording& recording) {
  auto lease = db.acquire();
  if (!lease) return fail(lease.error());
  // Waits for the gate at most kWriteWait. The hold lives until the function returns, so it covers
  // the planning, the transaction and the restoring of foreign keys.
  auto hold = db.gate().enter(sqlite::WriteGate::Clock::now() + sqlite::Database::kWriteWait);
  if (!hold) return fail(hold.error());
  auto& conn = lease->conn();

  // Whether this is a rebuild must be known before the transaction, when
  // foreign keys can still be switched; the plan is made again inside it.
  auto shape = readShape(conn, change.table);
  if (!shape) return fail(shape.error());
  auto plan = planSchemaChange(change, *shape);
  if (!plan) return plan;
  bool restoreForeignKeys = false;
  if (plan->rebuild) {
    auto on = pragmaFlag(conn, "foreign_keys");
    if (!on) return fail(on.error());
    // Switched only if it was on, so that restore never turns enforcement on for a connection that
    // had it off.
    if (*on) {
      if (auto off = stepOnce(conn, "PRAGMA foreign_keys = OFF"); !off) return fail(off.error());
      restoreForeignKeys = true;
    }
  }
  // Each exit from here on must call this, or the connection would go on without foreign key
  // enforcement after its lease ends.
  auto restore = [&] {
    if (restoreForeignKeys) (void)stepOnce(conn, "PRAGMA foreign_keys = ON");
  };
  std::string text;
  for (const auto& sql : plan->statements) text += (text.empty() ? "" : ";\n") + sql;
  auto record =
      StructureRecord::take(conn, db.path(), recording, ChangeNote{"structure", text, std::nullopt}, {change.table});
  if (!record) {
    restore();
    return fail(record.error());
  }
  // IMMEDIATE takes the write lock at once, so no other connection can change the schema between
  // the second reading of the shape and the commit.
  if (auto begun = stepOnce(conn, "BEGIN IMMEDIATE"); !begun) {
    restore();
    return fail(begun.error());
  }
  auto body = [&]() -> Result<SchemaPlan> {
    auto now = readShape(conn, change.table);
    if (!now) return fail(now.error());
    auto again = planSchemaChange(change, *now);
    if (!again) return again;
    // If another process adds an index after the first reading, say, a rebuild's list gains a
    // statement and the change is refused as Busy. The recorded text and the foreign key setting
    // both come from the first plan, so a different one must not run.
    if (again->statements != plan->statements) {
      return fail(ErrorKind::Busy, "the table changed while the change was prepared; try again");
    }
    for (const auto& sql : again->statements) {
      if (auto ran = stepOnce(conn, sql); !ran) return fail(statementError(ran.error(), sql));
    }
    // Enforcement was off while the rows were copied, so violations show up only through this
    // check, which must run while a rollback is still possible.
    if (again->rebuild) {
      if (auto held = foreignKeysHold(conn); !held) return fail(held.error());
    }
    return again;
  };
  auto done = body();
  if (!done) {
    (void)stepOnce(conn, "ROLLBACK");
    restore();
    return done;
  }
  // A COMMIT that fails, on a lock for instance, can leave the transaction open, so it is rolled
  // back before the connection is given up.
  if (auto committed = stepOnce(conn, "COMMIT"); !committed) {
    (void)stepOnce(conn, "ROLLBACK");
    restore();
    return fail(committed.error());
  }
  // Reached only after a successful commit; the failing paths above return without marking the
  // record done.
  record->done();
  restore();
  return done;
}

}  // namespace tessaly
