// The change history through the real binary: every kind of change is
// recorded, undone and redone back to the file's exact earlier content;
// conflicts change nothing; what cannot be recorded is said; the log is
// bounded, survives a restart and stays consistent with the file when the
// server is killed during an undo.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "util/text.hpp"

using namespace apitest;

namespace {

namespace cj = boost::json;

// Bad JSON is recorded as a failure and a null value is returned, so a caller that goes on must
// check is_object() first, as list() does.
cj::value parseChangesJson(const Response& r) {
  boost::system::error_code ec;
  auto v = cj::parse(r.body, ec);
  if (ec) ADD_FAILURE() << "not JSON: " << r.body;
  return v;
}

// Each test starts from the same three rows in t and an empty nokey. Changes go through the
// server, or through sqliteQuery() when they must stay out of the history, and the file is then
// read directly to compare its content.
class Changes : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    file_ = server_->dataDir() + "/test-user/h.db";
    makeDatabase(file_, R"sql(
      CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, data BLOB);
      INSERT INTO t VALUES (1, 'a', NULL), (2, 'b', x'0102'), (3, 'c', NULL);
      CREATE TABLE nokey(v TEXT);
    )sql");
    base_ = open();
  }

  // Called again after a restart to get a fresh URL prefix. It uses EXPECT because a fatal
  // assertion cannot stand in a function that returns a value.
  std::string open() {
    auto opened = server_->request("POST", "/api/databases/open", "{\"path\":\"h.db\"}");
    std::string id = dbIdOf(opened);
    EXPECT_FALSE(id.empty()) << opened.body;
    return "/api/databases/" + id;
  }

  // The dump holds schema and rows as SQL text, so two equal strings mean equal content. It
  // bypasses the server, whose own view of the file is what is being tested.
  std::string dump() { return sqliteQuery(file_, ".dump"); }

  // Sends the confirmation with every command, as the tests run statements such as DROP TABLE and
  // DELETE without WHERE. Serializing the body as JSON takes care of quotes in the SQL.
  Response console(const std::string& sql) {
    cj::object body{{"sql", sql}, {"confirm", true}};
    return server_->request("POST", base_ + "/query", cj::serialize(body));
  }

  // Returns the changes newest first, which the index based checks in the tests depend on. The
  // query, if given, must bring its own "?". An answer that is not an object gives an empty array.
  cj::array list(const std::string& query = "") {
    auto r = server_->get(base_ + "/changes" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parseChangesJson(r);
    return v.is_object() ? v.as_object()["changes"].as_array() : cj::array();
  }

  // Gives 0 for an empty history, so a test that needs a real change asserts that the id is above
  // 0.
  int64_t newest() {
    auto changes = list();
    return changes.empty() ? 0 : changes[0].as_object()["id"].as_int64();
  }

  // The last path part chooses the action: "undo", "redo" or "restore". The id is that of the
  // change acted on, for a redo too, not the id of the undo entry.
  Response replay(int64_t id, const std::string& what) {
    return server_->request("POST", base_ + "/changes/" + std::to_string(id) + "/" + what);
  }

  // An import takes three requests in this order: create it, upload the bytes from offset 0, then
  // run it with the column mapping. Without an importID in the first answer that answer is
  // returned, so the caller's check for "done" fails and prints it.
  std::string importCsv(const std::string& csv, const std::string& runBody) {
    auto created = server_->request("POST", base_ + "/imports");
    std::smatch m;
    if (!std::regex_search(created.body, m, std::regex("\"importID\":\"([0-9a-f]+)\""))) return created.body;
    std::string upload = base_ + "/imports/" + std::string(m[1]);
    server_->request("PUT", upload + "?offset=0", csv);
    return server_->request("POST", upload + "/run", runBody).body;
  }

  std::unique_ptr<Server> server_;
  std::string file_, base_;
};

TEST_F(Changes, EveryKindUndoesAndRedoesToTheExactContent) {
  // kind is what the history must call the change. The console cases share the kind "command"
  // whatever statement they run, so name tells them apart in a failure.
  struct Case {
    const char* name;
    const char* kind;
    std::function<void()> act;
  };
  // The order matters: a round ends with the redo, so each case works on what the previous ones
  // left. Row 2 is deleted early, the first console delete then leaves just row 3, and the delete
  // of the whole table still has that row to remove. A case moved to where it changes nothing
  // would fail the comparison of dumps.
  std::vector<Case> cases{
      {"insert", "insert",
       [&] { server_->request("POST", base_ + "/tables/t/rows", R"({"data":{"id":10,"name":"new"}})"); }},
      {"update", "update",
       [&] { server_->request("PUT", base_ + "/tables/t/rows", R"({"data":{"name":"z"},"filters":{"id":1}})"); }},
      {"delete", "delete", [&] { server_->request("DELETE", base_ + "/tables/t/rows", R"({"filters":{"id":2}})"); }},
      {"cell upload", "cell",
       [&] {
         // The length 8 keeps the leading zero byte: one zero, one ff, a space and the five
         // letters of "bytes".
         server_->request("PUT", base_ + "/tables/t/cell?column=data&key=" + tessaly::percentEncode(R"({"id":3})"),
                          std::string("\0\xff bytes", 8));
       }},
      {"console update", "command", [&] { console("UPDATE t SET name = name || '!' WHERE id >= 2"); }},
      {"console delete", "command", [&] { console("DELETE FROM t WHERE id <> 3"); }},
      {"console delete of a whole table", "command", [&] { console("DELETE FROM t"); }},
      {"console insert", "command", [&] { console("INSERT INTO t(id, name) VALUES (20, 'p'), (21, 'q')"); }},
      {"import into a table", "import",
       [&] {
         std::string out =
             importCsv("id,name\n30,x\n31,y\n",
                       R"({"table":"t","mapping":[{"source":0,"column":"id"},{"source":1,"column":"name"}]})");
         EXPECT_NE(out.find("\"done\":true"), std::string::npos) << out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = dump();
    c.act();
    std::string after = dump();
    // An action that changed nothing would make the undo check below pass without testing
    // anything, so this must hold first.
    ASSERT_NE(before, after);
    auto changes = list();
    ASSERT_FALSE(changes.empty());
    auto& change = changes[0].as_object();
    EXPECT_EQ(change["kind"].as_string(), c.kind);
    EXPECT_EQ(change["user"].as_object()["id"].as_string(), "test-user");
    EXPECT_EQ(change["tables"], cj::array{"t"});
    EXPECT_TRUE(change["undoable"].as_bool());
    int64_t id = change["id"].as_int64();

    auto undone = replay(id, "undo");
    ASSERT_EQ(undone.status, 200) << undone.body;
    EXPECT_EQ(dump(), before);
    EXPECT_TRUE(list()[1].as_object()["undone"].as_bool());  // the undo is listed first
    // The refused second undo must add no entry either, or the positions read after the redo would
    // shift.
    EXPECT_EQ(replay(id, "undo").status, 400);               // not twice

    auto redone = replay(id, "redo");
    ASSERT_EQ(redone.status, 200) << redone.body;
    EXPECT_EQ(dump(), after);
    // The history now holds, from the front, the redo, the undo and the original change, which is
    // why the original is read at index 2. Its undone flag is cleared again by the redo.
    auto again = list();
    EXPECT_EQ(again[0].as_object()["kind"].as_string(), "redo");
    // The redo entry points to the original change, not to the undo it reverses.
    EXPECT_EQ(again[0].as_object()["target"].as_int64(), id);
    EXPECT_FALSE(again[2].as_object()["undone"].as_bool());
  }
  // A command keeps its text; the filters pick by table and by user.
  auto commands = list("?table=t&user=test-user");
  EXPECT_FALSE(commands.empty());
  // A filter that matches nothing is no error: list() still expects status 200, with an empty
  // array.
  EXPECT_TRUE(list("?table=other").empty());
  EXPECT_TRUE(list("?user=someone-else").empty());
}

TEST_F(Changes, DiffShowsRowsBeforeAndAfterWithBlobsBySize) {
  console("UPDATE t SET name = 'B', data = x'0a0b0c' WHERE id = 2");
  auto detail = server_->get(base_ + "/changes/" + std::to_string(newest()));
  ASSERT_EQ(detail.status, 200) << detail.body;
  auto v = parseChangesJson(detail);
  auto& change = v.as_object()["change"].as_object();
  EXPECT_EQ(change["sql"].as_string(), "UPDATE t SET name = 'B', data = x'0a0b0c' WHERE id = 2");
  auto& row = v.as_object()["rows"].as_array().at(0).as_object();
  EXPECT_EQ(row["op"].as_string(), "update");
  EXPECT_EQ(row["columns"], (cj::array{"id", "name", "data"}));
  // One flag per column, in the order of columns: id was left alone, name and data were set.
  EXPECT_EQ(row["changed"], (cj::array{false, true, true}));
  EXPECT_EQ(cj::serialize(row["before"]), R"([2,"b",{"blob":2}])");
  // The after side marks the untouched id as unknown instead of repeating the 2 from the before
  // side. Blobs are shown by their length: x'0102' gives 2 and x'0a0b0c' gives 3.
  EXPECT_EQ(cj::serialize(row["after"]), R"([{"unknown":true},"B",{"blob":3}])");

  // 999 is a well-formed id without a change, hence 404, while x is no id at all, hence 400.
  EXPECT_EQ(server_->get(base_ + "/changes/999").status, 404);
  EXPECT_EQ(server_->get(base_ + "/changes/x").status, 400);
}

TEST_F(Changes, AChangedRowIsAConflictAndNothingIsApplied) {
  // Two rows in one change, so that one can conflict while the other could still be undone.
  console("UPDATE t SET name = 'mine' WHERE id IN (1, 2)");
  int64_t id = newest();
  sqliteQuery(file_, "UPDATE t SET name = 'theirs' WHERE id = 2");  // another program
  // Taken after the outside edit: this is the state a refused undo has to leave, not the state
  // before the change.
  std::string now = dump();
  auto undo = replay(id, "undo");
  ASSERT_EQ(undo.status, 409) << undo.body;
  auto v = parseChangesJson(undo);
  EXPECT_EQ(v.as_object()["code"].as_string(), "CHANGE_CONFLICT");
  auto& conflicts = v.as_object()["conflicts"].as_array();
  // Row 1 still holds what the change wrote, so row 2 alone is reported.
  ASSERT_EQ(conflicts.size(), 1u) << undo.body;
  auto& c = conflicts[0].as_object();
  EXPECT_EQ(c["kind"].as_string(), "changed");
  EXPECT_EQ(cj::serialize(c["current"]), R"([2,"theirs",{"blob":2}])");
  // The conflict carries both sides: the row as it is now, and as the change left it, with "mine"
  // in the name column.
  EXPECT_EQ(c["expected"].as_array()[1].as_string(), "mine");
  EXPECT_EQ(dump(), now);  // row 1 was not undone either
  // The change is still first in the list and not marked undone, so the refusal left no mark in
  // the history.
  EXPECT_FALSE(list()[0].as_object()["undone"].as_bool());
}

TEST_F(Changes, AnOlderChangeUnderALaterOneConflictsUntilTheLaterIsUndone) {
  server_->request("PUT", base_ + "/tables/t/rows", R"({"data":{"name":"x"},"filters":{"id":1}})");
  int64_t older = newest();
  server_->request("DELETE", base_ + "/tables/t/rows", R"({"filters":{"id":1}})");
  int64_t later = newest();
  // The update needs row 1 with the name 'x', but the delete has removed it. Undoing the delete
  // brings back exactly that row, after which the same request succeeds.
  EXPECT_EQ(replay(older, "undo").status, 409);
  EXPECT_EQ(replay(later, "undo").status, 200);
  EXPECT_EQ(replay(older, "undo").status, 200);
  EXPECT_EQ(sqliteQuery(file_, "SELECT name FROM t WHERE id = 1"), "a\n");
}

TEST_F(Changes, WhatCannotBeRecordedIsSaid) {
  sqliteQuery(file_, "CREATE TABLE gen(id INTEGER PRIMARY KEY, a TEXT, b TEXT GENERATED ALWAYS AS (a || '!'))");
  // One command writes to three tables and is one entry in the history. nokey has no primary key
  // and gen has a generated column; of the three, just t can be recorded.
  console("INSERT INTO nokey VALUES ('v'); INSERT INTO gen(a) VALUES ('x'); UPDATE t SET name = 'k' WHERE id = 1");
  auto change = list()[0].as_object();
  // The names come sorted, not in the order of the statements, which wrote to nokey first.
  EXPECT_EQ(change["unrecorded"], (cj::array{"gen", "nokey"}));
  EXPECT_EQ(change["tables"], cj::array{"t"});
  // Undoing the part in t alone would leave the two inserts in place, so a partly recorded change
  // is not undoable as a whole.
  EXPECT_FALSE(change["undoable"].as_bool());

  console("CREATE TABLE later(id INTEGER PRIMARY KEY)");
  auto structure = list()[0].as_object();
  EXPECT_TRUE(structure["structure"].as_bool());
  EXPECT_FALSE(structure["undoable"].as_bool());
  auto refused = replay(structure["id"].as_int64(), "undo");
  // A change that cannot be undone at all gives 400, unlike a conflict, which gives 409 and may
  // clear up later.
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("CHANGE_NOT_UNDOABLE"), std::string::npos) << refused.body;
}

TEST_F(Changes, AStructureChangeIsRestoredFromItsCopyAndTheRestoreInTurn) {
  std::string before = dump();
  auto applied = server_->request("POST", base_ + "/schema/apply",
                                  R"({"op":"addColumn","table":"t","columns":[{"name":"extra","type":"TEXT"}]})");
  ASSERT_EQ(applied.status, 200) << applied.body;
  // This edit comes after the structure change, so restoring the earlier copy discards it as well,
  // and restoring the restore must bring it back together with the column.
  console("UPDATE t SET extra = 'e' WHERE id = 1");
  std::string after = dump();
  auto changes = list();
  // Index 0 is the UPDATE and index 1 the structure change before it.
  ASSERT_EQ(changes.size(), 2u);
  auto structure = changes[1].as_object();
  EXPECT_EQ(structure["kind"].as_string(), "structure");
  EXPECT_TRUE(structure["restorable"].as_bool());
  EXPECT_FALSE(structure["undoable"].as_bool());
  EXPECT_EQ(replay(changes[0].as_object()["id"].as_int64(), "restore").status, 400);  // a row change has no copy

  auto restored = replay(structure["id"].as_int64(), "restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(dump(), before);
  auto restore = list()[0].as_object();
  EXPECT_EQ(restore["kind"].as_string(), "restore");
  // A restore keeps a copy of the file it replaces, so restoring that entry goes forward again to
  // the content with the extra column and its 'e'.
  EXPECT_EQ(replay(restore["id"].as_int64(), "restore").status, 200);
  EXPECT_EQ(dump(), after);
}

TEST_F(Changes, AConsoleCommandKeepsACopyBeforeItChangesTheSchema) {
  std::string before = dump();
  ASSERT_EQ(console("UPDATE t SET name = 'z' WHERE id = 1; DROP TABLE t").status, 200);
  auto changes = list();
  // One command gives two entries here: the rows changed before the DROP are recorded apart from
  // the schema change, so that each can be reversed on its own.
  ASSERT_EQ(changes.size(), 2u);
  auto structure = changes[0].as_object();
  auto rows = changes[1].as_object();
  EXPECT_EQ(structure["kind"].as_string(), "command");
  EXPECT_TRUE(structure["restorable"].as_bool());
  EXPECT_EQ(rows["rows"].as_int64(), 1);
  EXPECT_TRUE(rows["undoable"].as_bool());

  // The copy is the file between the two statements; the rows' change undoes on top.
  ASSERT_EQ(replay(structure["id"].as_int64(), "restore").status, 200);
  // The name 'z' shows that the copy was made after the UPDATE had run. A copy from before the
  // whole command would give a, and the undo that follows would then meet a conflict.
  EXPECT_EQ(sqliteQuery(file_, "SELECT group_concat(name) FROM t"), "z,b,c\n");
  ASSERT_EQ(replay(rows["id"].as_int64(), "undo").status, 200);
  EXPECT_EQ(dump(), before);

  // A change of schema that failed, and one inside the command's own
  // transaction (a copy would hold its uncommitted rows), keep no copy.
  size_t count = list().size();
  // Two equal values make the unique index below fail.
  sqliteQuery(file_, "INSERT INTO nokey VALUES ('v'), ('v')");
  EXPECT_EQ(console("CREATE UNIQUE INDEX u ON nokey(v)").status, 400);
  EXPECT_EQ(list().size(), count);
  ASSERT_EQ(console("BEGIN; CREATE TABLE x(id INTEGER PRIMARY KEY); COMMIT").status, 200);
  auto inside = list()[0].as_object();
  EXPECT_TRUE(inside["structure"].as_bool());
  // The field is left out, not set to false, so a reader must test for its presence.
  EXPECT_FALSE(inside.contains("restorable"));
}

TEST_F(Changes, AnyDatabaseIDOfTheFileSharesItsHistoryAndItSurvivesARestart) {
  // The change is made through this second open of the file but read through base_, so the history
  // must belong to the file and not to one database ID.
  std::string other = open();
  server_->request("PUT", other + "/tables/t/rows", R"({"data":{"name":"via other"},"filters":{"id":3}})");
  int64_t id = newest();
  ASSERT_GT(id, 0);
  server_->restart();
  // list() and replay() build their URLs from base_, so it has to be renewed after the restart
  // before either is used.
  base_ = open();
  auto changes = list();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].as_object()["id"].as_int64(), id);
  // The undo works after the restart, so the old row values were kept with the entry, not just its
  // heading.
  EXPECT_EQ(replay(id, "undo").status, 200);
  EXPECT_EQ(sqliteQuery(file_, "SELECT name FROM t WHERE id = 3"), "c\n");
}

TEST_F(Changes, TheLogDropsTheOldestBeyondItsBound) {
  auto r = server_->get(base_ + "/changes");
  auto limits = parseChangesJson(r).as_object();
  int64_t bound = limits["maxChanges"].as_int64();
  // The bound is read from the server but also fixed here, so a change of the limit must be made
  // in both places.
  ASSERT_EQ(bound, 200);
  // 203 inserts go three past the bound. No id is sent, so each insert gets a new one and none
  // collides.
  for (int64_t i = 0; i < bound + 3; ++i) {
    auto done = server_->request("POST", base_ + "/tables/t/rows", R"({"data":{"name":"n"}})");
    ASSERT_EQ(done.status, 201) << done.body;
  }
  auto changes = list();
  ASSERT_EQ(changes.size(), static_cast<size_t>(bound));
  int64_t newestId = changes.front().as_object()["id"].as_int64();
  // The ids stay consecutive and are not renumbered when old entries go. With a newest id of 203
  // the oldest kept is 203 - 200 + 1 = 4, and 3 must give 404.
  EXPECT_EQ(changes.back().as_object()["id"].as_int64(), newestId - bound + 1);
  EXPECT_EQ(server_->get(base_ + "/changes/" + std::to_string(newestId - bound)).status, 404);
}

// A kill at any moment of an undo leaves it done or not done, in the file
// and in the history alike.
TEST_F(Changes, AKillDuringAnUndoLeavesFileAndHistoryAgreeing) {
  // The table is filled outside the server, so the history starts with the delete. 60000 rows give
  // the undo real work for a kill to interrupt.
  sqliteQuery(file_,
              "CREATE TABLE big(id INTEGER PRIMARY KEY, v TEXT);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000)"
              " INSERT INTO big SELECT i, printf('row %d', i) FROM n;");
  auto deleted = console("DELETE FROM big");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  int64_t id = newest();
  ASSERT_GT(id, 0);
  for (int delayMs : {5, 40, 120, 300, 2000}) {
    SCOPED_TRACE(delayMs);
    int answered = 0;  // the undo's status, 0 when killed before it answered
    // The port is copied when the thread is made, so the thread does not touch server_ while it
    // restarts. answered and base_ are shared by reference: both must be left alone here until the
    // thread is joined.
    std::thread undo([&, port = server_->port()] {
      // The kill may come before the answer: either way is fine here.
      try {
        answered = httpRequest(port, "POST", base_ + "/changes/" + std::to_string(id) + "/undo").status;
      } catch (const std::exception&) {
        answered = 0;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    server_->restart();
    // The join has to come before answered is read and before base_ is replaced, as the thread
    // uses both.
    undo.join();
    SCOPED_TRACE(answered);
    base_ = open();
    std::string count = sqliteQuery(file_, "SELECT count(*) FROM big");
    bool undone = false;
    // Searched by id, since earlier rounds may have put undo and redo entries in front of the
    // delete.
    for (auto& change : list()) {
      if (change.as_object()["id"].as_int64() == id) undone = change.as_object()["undone"].as_bool();
    }
    EXPECT_EQ(count, undone ? "60000\n" : "0\n");
    // This holds in one direction only: an undo may be complete in the file although the kill came
    // before its answer, so a 0 proves nothing.
    if (answered == 200) {
      EXPECT_TRUE(undone);  // an undo that answered is kept
    }
    if (undone) {  // back to the deleted state for the next round
      // Without the redo the change would stay undone, and the undo of the next round would be
      // refused instead of being interrupted.
      ASSERT_EQ(replay(id, "redo").status, 200);
    }
  }
  // The file is intact after every kill.
  EXPECT_EQ(sqliteQuery(file_, "PRAGMA integrity_check"), "ok\n");
}

}  // namespace
