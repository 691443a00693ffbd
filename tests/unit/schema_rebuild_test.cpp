// The table rebuild on a real file: what the table had (rows, indexes,
// triggers, views, foreign keys both ways) is there afterwards, and a
// rebuild that would leave a broken foreign key changes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "service/schema/schema_editor.hpp"
#include "service/sqlite/database.hpp"
#include "temp_dir.hpp"

using namespace tessaly;

namespace {

constexpr const char* kRebuildFixture = R"sql(
CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER REFERENCES parent (id),
                code TEXT UNIQUE, note TEXT, score REAL CHECK (score >= 0),
                doubled REAL GENERATED ALWAYS AS (score * 2));
CREATE TABLE child (id INTEGER PRIMARY KEY, t_id INTEGER NOT NULL REFERENCES t (id));
CREATE TABLE log (t_id INTEGER);
CREATE INDEX t_score ON t (score DESC);
CREATE INDEX t_note ON t (note) WHERE note IS NOT NULL;
CREATE INDEX t_code_note ON t (code, note);
CREATE TRIGGER t_logged AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.id); END;
CREATE VIEW t_notes AS SELECT id, note FROM t WHERE note IS NOT NULL;
INSERT INTO parent VALUES (1, 'p1'), (2, 'p2');
INSERT INTO t (parent_id, code, note, score) VALUES (1, 'a', 'first', 1.5), (2, 'b', NULL, 2.5), (1, 'c', 'third', 0);
INSERT INTO child VALUES (10, 1), (11, 3);
)sql";

class SchemaRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::Database::open(dir_.file("r.db"));
    ASSERT_TRUE(opened);
    db_ = *opened;
    script(kRebuildFixture);
  }

  void script(const std::string& sql) {
    auto lease = db_->acquire();
    ASSERT_TRUE(lease);
    auto ran = lease->conn().execScript(sql);
    ASSERT_TRUE(ran) << ran.error().message();
  }

  // Each row of `sql` as its columns joined by '|'.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto q = db_->query(sql);
    EXPECT_TRUE(q) << (q ? "" : q.error().message());
    if (!q) return out;
    for (;;) {
      auto more = q->next();
      EXPECT_TRUE(more) << (more ? "" : more.error().message());
      if (!more || !*more) return out;
      std::string line;
      for (int i = 0; i < q->stmt().columnCount(); ++i) {
        line += (i ? "|" : "") + (q->stmt().columnType(i) == sqlite::ColumnType::Null
                                      ? std::string("NULL")
                                      : std::string(q->stmt().columnText(i)));
      }
      out.push_back(line);
    }
  }

  std::string fileBytes() {
    std::ifstream in(dir_.file("r.db"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  SchemaChange dropColumn(std::string column) {
    SchemaChange c;
    c.op = SchemaOp::DropColumn;
    c.table = "t";
    c.column = std::move(column);
    return c;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<sqlite::Database> db_;
};

TEST_F(SchemaRebuild, DropsAUniqueColumnKeepingEverythingElse) {
  auto plan = applySchemaChange(*db_, dropColumn("code"));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->rebuild);

  EXPECT_EQ(rows("SELECT id, parent_id, note, score FROM t ORDER BY id"),
            (std::vector<std::string>{"1|1|first|1.5", "2|2|NULL|2.5", "3|1|third|0.0"}));
  EXPECT_EQ(rows("SELECT name FROM pragma_table_info('t')"),
            (std::vector<std::string>{"id", "parent_id", "note", "score"}));
  // The indexes not over the dropped column are back as they were; the one over it went with it.
  EXPECT_EQ(rows("SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND tbl_name = 't' ORDER BY name"),
            (std::vector<std::string>{"t_note|CREATE INDEX t_note ON t (note) WHERE note IS NOT NULL",
                                      "t_score|CREATE INDEX t_score ON t (score DESC)"}));
  // A generated column is computed again, not copied.
  EXPECT_EQ(rows("SELECT doubled FROM t WHERE id = 2"), (std::vector<std::string>{"5.0"}));
  // The CHECK on another column stays and still holds.
  EXPECT_FALSE(db_->exec("UPDATE t SET score = -1 WHERE id = 1"));
  // The trigger still fires, the view still reads, AUTOINCREMENT goes on past the old rows.
  ASSERT_TRUE(db_->exec("INSERT INTO t (parent_id, note, score) VALUES (2, 'fourth', 4)"));
  EXPECT_EQ(rows("SELECT t_id FROM log"), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(rows("SELECT id, note FROM t_notes ORDER BY id"),
            (std::vector<std::string>{"1|first", "3|third", "4|fourth"}));
  // Foreign keys both ways: t -> parent and child -> t, enforced on a connection that has them on.
  EXPECT_EQ(rows("SELECT \"table\", \"from\" FROM pragma_foreign_key_list('t')"),
            (std::vector<std::string>{"parent|parent_id"}));
  EXPECT_EQ(rows("SELECT \"table\", \"from\" FROM pragma_foreign_key_list('child')"),
            (std::vector<std::string>{"t|t_id"}));
  EXPECT_TRUE(rows("PRAGMA foreign_key_check").empty());
  auto lease = db_->acquire();
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->conn().execScript("PRAGMA foreign_keys = ON"));
  EXPECT_FALSE(lease->conn().execScript("INSERT INTO child VALUES (12, 99)"));
  EXPECT_FALSE(lease->conn().execScript("INSERT INTO t (parent_id, score) VALUES (42, 1)"));
  EXPECT_FALSE(lease->conn().execScript("DELETE FROM t WHERE id = 1"));
}

TEST_F(SchemaRebuild, AForeignKeyViolationLeavesTheFileAsItWas) {
  // A child row that points nowhere (written while foreign keys were off):
  // the rebuild's check must refuse to commit.
  script("INSERT INTO child VALUES (12, 99)");
  std::string before = fileBytes();
  auto plan = applySchemaChange(*db_, dropColumn("code"));
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().is(ErrorKind::Constraint)) << plan.error().message();
  EXPECT_NE(plan.error().message().find("child row 12"), std::string::npos) << plan.error().message();
  EXPECT_EQ(fileBytes(), before);
  EXPECT_EQ(rows("SELECT name FROM pragma_table_info('t')"),
            (std::vector<std::string>{"id", "parent_id", "code", "note", "score"}));
}

TEST_F(SchemaRebuild, AFailedStatementRollsBackTheWholeChange) {
  // An index whose name is taken fails on its statement; nothing of the change stays.
  SchemaChange add;
  add.op = SchemaOp::AddColumn;
  add.table = "t";
  add.columns = {ColumnSpec{"extra", "TEXT", false, false, true, std::nullopt}};
  script("CREATE TABLE other (x); CREATE INDEX t_extra_unique ON other (x)");
  auto failed = applySchemaChange(*db_, add);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrorKind::InvalidInput)) << failed.error().message();
  EXPECT_EQ(rows("SELECT count(*) FROM pragma_table_info('t') WHERE name = 'extra'"), (std::vector<std::string>{"0"}));
}

}  // namespace
