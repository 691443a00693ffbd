// The statements the schema editor builds for each change, and the changes
// it refuses before any SQL runs.
#include <gtest/gtest.h>

#include "service/schema/schema_editor.hpp"
#include "service/schema/schema_text.hpp"

using namespace tessaly;

namespace {

// An absent default and an empty one differ: nullopt means no DEFAULT clause, while "" counts as a
// given expression and is refused in the cases below.
ColumnSpec col(std::string name, std::string type = "", bool pk = false, bool notNull = false, bool unique = false,
               std::optional<std::string> def = std::nullopt) {
  return ColumnSpec{std::move(name), std::move(type), pk, notNull, unique, std::move(def)};
}

// A table "t" (a INTEGER PRIMARY KEY, b TEXT UNIQUE, c REAL, "x""y" TEXT), an
// index on c, one view and one trigger.
TableShape shapeOfT() {
  // The planner gets this description in place of a database, so the lists must agree with
  // createSql by hand. b is in indexed through its UNIQUE, c through t_c, and x"y is in neither,
  // which is what lets it be dropped without a rebuild.
  TableShape s;
  s.exists = true;
  s.createSql = "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT UNIQUE, c REAL, \"x\"\"y\" TEXT, CHECK (c >= 0))";
  s.columns = {"a", "b", "c", "x\"y"};
  s.primaryKey = {"a"};
  s.indexed = {"b", "c"};
  s.indexes = {{"index", "t_c", "CREATE INDEX t_c ON t (c)"}};
  // Holds the column of t_c, by which the rebuild that drops c can tell that this index must not
  // come back.
  s.indexColumns = {{"c"}};
  s.viewsAndTriggers = {{"view", "v", "CREATE VIEW v AS SELECT a FROM t"},
                        {"trigger", "tr", "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END"}};
  return s;
}

// A case expects either statements or an error. When error is set, the test never looks at
// statements and destructive.
struct PlanCase {
  const char* name;
  SchemaChange change;
  std::vector<std::string> statements;  // expected, when error is empty
  bool destructive = false;
  std::string error;  // a part of the expected error message
};

// Sets only what all operations share. Each case then fills in the members its own operation
// reads, and the rest keep their defaults.
SchemaChange make(SchemaOp op, std::string table) {
  SchemaChange c;
  c.op = op;
  c.table = std::move(table);
  return c;
}

std::vector<PlanCase> planCases() {
  std::vector<PlanCase> cases;
  {
    // A single key column carries PRIMARY KEY itself. Literals and CURRENT_TIMESTAMP stand bare
    // after DEFAULT, but SQLite wants parentheses around an expression such as 1 + 2. An empty
    // type leaves just the name.
    auto c = make(SchemaOp::CreateTable, "new");
    c.columns = {col("id", "INTEGER", true), col("name", "TEXT", false, true, true, "'none'"),
                 col("at", "TEXT", false, false, false, "CURRENT_TIMESTAMP"),
                 col("n", "", false, false, false, "1 + 2")};
    cases.push_back({"create with every column option",
                     c,
                     {"CREATE TABLE \"new\" (\"id\" INTEGER PRIMARY KEY, \"name\" TEXT NOT NULL UNIQUE DEFAULT 'none', "
                      "\"at\" TEXT DEFAULT CURRENT_TIMESTAMP, \"n\" DEFAULT (1 + 2))"}});
  }
  {
    // SQLite allows PRIMARY KEY on one column only, so a key of two moves to the end of the list.
    // A quote inside a name is doubled: a"b becomes "a""b".
    auto c = make(SchemaOp::CreateTable, "a\"b");
    c.columns = {col("k1", "TEXT", true), col("k\"2", "INT", true)};
    c.strict = true;
    c.withoutRowid = true;
    cases.push_back({"hostile names are quoted; a two-column key is a table constraint",
                     c,
                     {"CREATE TABLE \"a\"\"b\" (\"k1\" TEXT, \"k\"\"2\" INT, PRIMARY KEY (\"k1\", \"k\"\"2\")) "
                      "WITHOUT ROWID, STRICT"}});
  }
  {
    // SQLite refuses WITHOUT ROWID on a table with no primary key; the planner reports it first.
    auto c = make(SchemaOp::CreateTable, "w");
    c.columns = {col("a", "TEXT")};
    c.withoutRowid = true;
    cases.push_back({"without rowid needs a key", c, {}, false, "needs a primary key"});
  }
  {
    auto c = make(SchemaOp::CreateTable, "t");
    c.columns = {col("a")};
    cases.push_back({"create over an existing table", c, {}, false, "already exists"});
  }
  // A type goes into the statement unquoted, so a stray parenthesis or quote would change the SQL
  // around it.
  for (const char* type : {"TEXT); DROP TABLE t; --", "INT\"", "VARCHAR(10"}) {
    auto c = make(SchemaOp::CreateTable, "new");
    c.columns = {col("a", type)};
    cases.push_back({"a type that is not a type name", c, {}, false, "not a type name"});
  }
  // Counting parentheses is not enough: "1), (2" has as many of each but closes before it opens. A
  // trailing comment would swallow the closing parenthesis, and "1, 2" is two expressions.
  for (const char* def : {"1); DROP TABLE t; --", "1 -- comment", "(1", "1)", "1), (2", "'open", "", "1, 2"}) {
    auto c = make(SchemaOp::CreateTable, "new");
    c.columns = {col("a", "", false, false, false, def)};
    cases.push_back({"a default that is not one expression", c, {}, false, "not a single expression"});
  }
  {
    // SQLite's ADD COLUMN cannot take UNIQUE, so a second statement adds a unique index named from
    // table and column: t and d give t_d_unique.
    auto c = make(SchemaOp::AddColumn, "t");
    c.columns = {col("d", "TEXT", false, true, true, "'x'")};
    cases.push_back({"add a unique column: the constraint becomes an index",
                     c,
                     {"ALTER TABLE \"t\" ADD COLUMN \"d\" TEXT NOT NULL DEFAULT 'x'",
                      "CREATE UNIQUE INDEX \"t_d_unique\" ON \"t\" (\"d\")"}});
  }
  {
    // Existing rows would hold NULL in the new column, so NOT NULL needs a default to fill them.
    auto c = make(SchemaOp::AddColumn, "t");
    c.columns = {col("d", "TEXT", false, true)};
    cases.push_back({"add NOT NULL without a default", c, {}, false, "needs a default"});
  }
  {
    auto c = make(SchemaOp::AddColumn, "missing");
    c.columns = {col("d")};
    cases.push_back({"add to a missing table", c, {}, false, "no such table"});
  }
  {
    // Names in a change are raw; the planner does the quoting, so x"y comes out as "x""y".
    auto c = make(SchemaOp::RenameColumn, "t");
    c.column = "x\"y";
    c.newName = "z";
    cases.push_back({"rename a column", c, {"ALTER TABLE \"t\" RENAME COLUMN \"x\"\"y\" TO \"z\""}});
  }
  {
    auto c = make(SchemaOp::RenameColumn, "t");
    c.column = "nope";
    c.newName = "z";
    cases.push_back({"rename a missing column", c, {}, false, "no such column"});
  }
  {
    auto c = make(SchemaOp::RenameTable, "t");
    c.newName = "u";
    cases.push_back({"rename the table", c, {"ALTER TABLE \"t\" RENAME TO \"u\""}});
  }
  {
    // This column is neither in the key nor indexed, so one ALTER is enough. It still counts as
    // destructive, as its data is lost.
    auto c = make(SchemaOp::DropColumn, "t");
    c.column = "x\"y";
    cases.push_back({"drop a plain column with ALTER", c, {"ALTER TABLE \"t\" DROP COLUMN \"x\"\"y\""}, true});
  }
  {
    // c is indexed, so the table is copied without it. The remaining definitions keep their
    // original text, while the table CHECK on c and the index t_c go. The trigger and view are
    // dropped before the table, since SQLite can refuse the rename while a view names a missing
    // table, and are created again once t is back.
    auto c = make(SchemaOp::DropColumn, "t");
    c.column = "c";
    cases.push_back(
        {"drop an indexed column: the rebuild",
         c,
         {"CREATE TABLE \"t_rebuild\" (a INTEGER PRIMARY KEY, b TEXT UNIQUE, \"x\"\"y\" TEXT)",
          "INSERT INTO \"t_rebuild\" (\"a\", \"b\", \"x\"\"y\") SELECT \"a\", \"b\", \"x\"\"y\" FROM \"t\"",
          "DROP TRIGGER \"tr\"", "DROP VIEW \"v\"", "DROP TABLE \"t\"", "ALTER TABLE \"t_rebuild\" RENAME TO \"t\"",
          "CREATE VIEW v AS SELECT a FROM t", "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END"},
         true});
  }
  {
    // The condition is wrapped in parentheses of its own, and the index columns keep the given
    // order.
    auto c = make(SchemaOp::CreateIndex, "t");
    c.index = {"i\"x", {"b", "c"}, true, "c > 0 AND b IS NOT NULL"};
    cases.push_back({"a unique partial index on two columns",
                     c,
                     {"CREATE UNIQUE INDEX \"i\"\"x\" ON \"t\" (\"b\", \"c\") WHERE (c > 0 AND b IS NOT NULL)"}});
  }
  // "c > 0) OR (1" would read as valid SQL once wrapped in parentheses, so it must be refused on
  // its own. "nosuch > 1" is a single expression, but names a column the table lacks.
  for (const char* where : {"c > 0; DROP TABLE t", "c > 0) OR (1", "nosuch > 1", "c > 0 /*"}) {
    auto c = make(SchemaOp::CreateIndex, "t");
    c.index = {"i", {"c"}, false, where};
    cases.push_back({"a condition that is not one expression over the table", c, {}, false, "not a single expression"});
  }
  {
    auto c = make(SchemaOp::CreateIndex, "t");
    c.index = {"i", {"nope"}, false, ""};
    cases.push_back({"an index on a missing column", c, {}, false, "no such column"});
  }
  {
    // The table is left empty: the index name alone is enough to plan the drop.
    auto c = make(SchemaOp::DropIndex, "");
    c.index.name = "t_c";
    cases.push_back({"drop an index", c, {"DROP INDEX \"t_c\""}, true});
  }
  cases.push_back({"drop the table", make(SchemaOp::DropTable, "t"), {"DROP TABLE \"t\""}, true});
  cases.push_back({"drop a view", make(SchemaOp::DropView, "v"), {"DROP VIEW \"v\""}, true});
  return cases;
}

TEST(SchemaPlan, StatementsForEachChange) {
  for (const auto& tc : planCases()) {
    SCOPED_TRACE(tc.name);
    // Only the name "t" gets the prepared shape; any other is planned against a default one. That
    // is why "missing" reads as no such table and "new" is free to create.
    TableShape shape = tc.change.table == "t" ? shapeOfT() : TableShape{};
    auto plan = planSchemaChange(tc.change, shape);
    if (!tc.error.empty()) {
      // A failed ASSERT ends the whole test, so later cases do not run. The message shows the
      // first statement of a plan that should have been refused.
      ASSERT_FALSE(plan) << (plan ? plan->statements.front() : "");
      EXPECT_NE(plan.error().message().find(tc.error), std::string::npos) << plan.error().message();
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->statements, tc.statements);
    EXPECT_EQ(plan->destructive, tc.destructive);
  }
}

// Commas and parentheses inside a quoted name, a bracketed name, a string or nested parentheses
// must not split. Here only two commas do, giving three elements. The head keeps the opening
// parenthesis and the tail starts with the closing one.
TEST(SchemaText, SplitsCreateTableAtTopLevelCommas) {
  auto def = splitTableDefinition(
      "CREATE TABLE \"a(b\" (x DECIMAL(10, 2) DEFAULT ',', [y,z] TEXT CHECK (x IN (1, 2)), "
      "CONSTRAINT k PRIMARY KEY (x)) WITHOUT ROWID");
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(def->head, "CREATE TABLE \"a(b\" (");
  EXPECT_EQ(def->elements, (std::vector<std::string>{"x DECIMAL(10, 2) DEFAULT ','", "[y,z] TEXT CHECK (x IN (1, 2))",
                                                     "CONSTRAINT k PRIMARY KEY (x)"}));
  EXPECT_EQ(def->tail, ") WITHOUT ROWID");
  EXPECT_EQ(elementColumnName(def->elements[1]), "y,z");
  // A table constraint has no column name, which tells it apart from a column definition.
  EXPECT_EQ(elementColumnName(def->elements[2]), std::nullopt);
  // CREATE TABLE ... AS has no column list to split, even though this one contains parentheses.
  EXPECT_FALSE(splitTableDefinition("CREATE TABLE c AS SELECT 1 AS (x)"));
}

}  // namespace

// A CHECK listing a column's values offers them as a choice; any other CHECK offers nothing.
TEST(SchemaText, ListedChoicesOfChecks) {
  // Three of the six CHECKs count. upper('b') is not a literal, so other offers nothing; the CHECK
  // written on mine lists size, not mine; length(kind) < 3 is no list. Quoted names, lower-case
  // keywords and table-level CHECKs are all understood.
  auto choices = listedChoices(
      "CREATE TABLE t(status TEXT CHECK (status IN ('new', 'it''s paid', 'sent')),"
      " size INT check(\"size\" in (1, -2, 3.5)), other TEXT CHECK (other IN ('a', upper('b'))),"
      " mine TEXT CHECK (size IN (1)), kind TEXT, CHECK (kind IN ('x','y')), CHECK (length(kind) < 3))");
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0].column, "status");
  // Strings lose their quotes and a doubled quote becomes one, while numbers keep their written
  // form as text.
  EXPECT_EQ(choices[0].values, (std::vector<std::string>{"new", "it's paid", "sent"}));
  EXPECT_EQ(choices[1].column, "size");
  EXPECT_EQ(choices[1].values, (std::vector<std::string>{"1", "-2", "3.5"}));
  EXPECT_EQ(choices[2].column, "kind");
  EXPECT_EQ(choices[2].values, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(listedChoices("CREATE TABLE t AS SELECT 1").empty());
}
