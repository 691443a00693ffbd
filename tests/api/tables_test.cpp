// Table metadata, row listing and row editing through the real binary.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "harness.hpp"
#include "service/sqlite/database.hpp"
#include "util/text.hpp"

using namespace apitest;

namespace {

// The fixture starts a fresh server, writes a small SQLite database into its data directory and
// opens it over HTTP; the id in the answer becomes the base path of later requests. Tests then go
// two ways: they ask through the API and compare the JSON text, often to the byte, or they edit
// through the API and read the file itself with sqliteQuery. The server must exist before the
// file, because the path comes from its data directory, and the file before the open request. The
// two tests of sorted pages build larger databases of their own on the same server.
class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    file_ = server_->dataDir() + "/test-user/t.db";
    // The shapes here each feed a case below: names with a slash and a quote need encoding, people
    // has a generated column and an index on an expression, nokey holds two identical rows without
    // a key, and blobs has a key that is not text. The id in big is 2^53 + 1, the first integer a
    // double cannot hold, so a detour through floating point would show as ...992.
    makeDatabase(file_, R"sql(
      CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT UNIQUE, born DATE, score REAL DEFAULT 1.5,
                          full TEXT GENERATED ALWAYS AS (name || '!') STORED);
      CREATE INDEX people_lower ON people(lower(name) DESC);
      CREATE TRIGGER people_touch AFTER UPDATE ON people BEGIN SELECT 1; END;
      CREATE VIEW adults AS SELECT id, name FROM people WHERE id > 1;
      CREATE TABLE "a/b"(x INTEGER);
      CREATE TABLE "q""uote"(k TEXT, v TEXT, PRIMARY KEY (k, v)) WITHOUT ROWID;
      CREATE TABLE nokey(v TEXT, tag TEXT);
      CREATE TABLE blobs(k BLOB PRIMARY KEY, v TEXT);
      CREATE TABLE big(id INTEGER PRIMARY KEY, v TEXT);
      INSERT INTO people(id, name, email, born, score) VALUES
        (1, 'Ann', 'ann@x', '2024-01-02', 2.5), (2, 'Bob', NULL, 'soon', NULL), (3, '50%_off', 'b@x', NULL, 3);
      INSERT INTO "a/b" VALUES (7);
      INSERT INTO "q""uote" VALUES ('a', '1'), ('a', '2'), ('b', '1');
      INSERT INTO nokey VALUES ('x', 't'), ('x', 't'), ('y', 'u');
      INSERT INTO blobs VALUES (x'616263', 'abc'), (x'ff00', 'bin');
      INSERT INTO big VALUES (9007199254740993, 'huge');
    )sql");
    // The path is relative to the user's own directory: "t.db" opens the file that was written
    // under test-user.
    auto open = server_->request("POST", "/api/databases/open", "{\"path\":\"t.db\"}");
    std::string id = dbIdOf(open);
    // A fatal failure in SetUp keeps the test body from running, so no test sends requests with an
    // empty id in its base path.
    ASSERT_FALSE(id.empty()) << open.body;
    base_ = "/api/databases/" + id;
  }

  Response get(const std::string& path) { return server_->get(base_ + path); }
  // The table name is encoded here so that "a/b" stays one path segment. The query is appended as
  // it stands, so callers must encode the values inside it themselves.
  Response rows(const std::string& table, const std::string& query = "") {
    return get("/tables/" + tessaly::percentEncode(table) + "/rows" + (query.empty() ? "" : "?" + query));
  }
  // The method chooses the edit on one and the same path: POST inserts, PUT updates and DELETE
  // deletes.
  Response edit(const char* method, const std::string& table, const std::string& body) {
    return server_->request(method, base_ + "/tables/" + tessaly::percentEncode(table) + "/rows", body);
  }

  // GoogleTest builds a new fixture object for each test, so edits made in one test never show up
  // in another.
  std::unique_ptr<Server> server_;
  std::string file_, base_;
};

}  // namespace

TEST_F(Tables, Metadata) {
  EXPECT_EQ(get("/tables").body.find("{\"name\":\"people\",\"rowCount\":3}") != std::string::npos, true)
      << get("/tables").body;
  auto meta = get("/tables/meta").body;
  // The view counts 2 because its WHERE id > 1 leaves out Ann; rows are counted through the view,
  // not taken from people.
  EXPECT_NE(meta.find("{\"name\":\"adults\",\"rowCount\":2,\"type\":\"view\"}"), std::string::npos) << meta;
  EXPECT_NE(
      meta.find("{\"name\":\"q\\\"uote\",\"rowCount\":3,\"type\":\"table\",\"withoutRowId\":true,\"editable\":true}"),
      std::string::npos)
      << meta;
  // The overview's way: the kinds at once, then each table's count on its own.
  auto kinds = get("/tables/meta?rowCounts=false").body;
  // Without counts the field is absent rather than null or zero, so the whole object can be
  // matched up to its closing brace.
  EXPECT_NE(kinds.find("{\"name\":\"adults\",\"type\":\"view\"}"), std::string::npos) << kinds;
  EXPECT_EQ(kinds.find("rowCount"), std::string::npos) << kinds;
  EXPECT_EQ(get("/tables/adults/count").body, "{\"rowCount\":2}\n");
  EXPECT_EQ(get("/tables/q%22uote/count").body, "{\"rowCount\":3}\n");
  // The count endpoint answers 404 for an unknown table. Further down, init and schema answer the
  // same name with empty content, and a row listing with 500; clients see these differences, so
  // each is pinned.
  auto noTable = get("/tables/nothing/count");
  EXPECT_EQ(noTable.status, 404);
  EXPECT_NE(noTable.body.find("\"NOT_FOUND\""), std::string::npos) << noTable.body;

  auto schema = get("/tables/people/schema").body;
  // primaryKeyPos counts from 1 and appears on key columns only: the objects for score and full
  // below go without it. The default value is given as the text of the SQL, "1.5", not as a
  // number.
  EXPECT_NE(
      schema.find(
          "{\"cid\":0,\"name\":\"id\",\"type\":\"INTEGER\",\"notNull\":false,\"primaryKey\":true,\"primaryKeyPos\":1,\"writable\":true}"),
      std::string::npos)
      << schema;
  EXPECT_NE(
      schema.find(
          "{\"cid\":4,\"name\":\"score\",\"type\":\"REAL\",\"notNull\":false,\"defaultValue\":\"1.5\",\"primaryKey\":false,\"writable\":true}"),
      std::string::npos)
      << schema;
  // SQLite's table_xinfo reports 3 in hidden for a STORED generated column. Such a column can be
  // read but not written, hence writable is false.
  EXPECT_NE(
      schema.find(
          "{\"cid\":5,\"name\":\"full\",\"type\":\"TEXT\",\"notNull\":false,\"primaryKey\":false,\"hidden\":3,\"generated\":true,\"writable\":false}"),
      std::string::npos)
      << schema;
  // The closing bracket in the searched text ties the match to the last column of the list.
  EXPECT_NE(get("/tables/adults/schema").body.find("\"writable\":false}]"), std::string::npos);

  auto indexes = get("/tables/people/indexes").body;
  // In SQLite's index_xinfo a cid of -2 stands for an expression and -1 for the rowid. Neither has
  // a column name, so the name field is left out; the rowid entry is an auxiliary column, which is
  // why key is false.
  EXPECT_NE(
      indexes.find(
          "{\"name\":\"people_lower\",\"unique\":false,\"sql\":\"CREATE INDEX people_lower ON people(lower(name) DESC)\","
          "\"columns\":[{\"cid\":-2,\"order\":\"DESC\",\"collation\":\"BINARY\",\"key\":true},"
          "{\"cid\":-1,\"order\":\"ASC\",\"collation\":\"BINARY\",\"key\":false}]}"),
      std::string::npos)
      << indexes;
  // UNIQUE on email makes SQLite create this index by itself. It has no CREATE statement, so
  // "columns" follows "unique" directly with no sql field between them.
  EXPECT_NE(indexes.find(
                "{\"name\":\"sqlite_autoindex_people_1\",\"unique\":true,\"columns\":[{\"cid\":2,\"name\":\"email\""),
            std::string::npos)
      << indexes;
  // No indexes is an empty array, but no triggers is null, as the nokey check below shows. The two
  // must not be made alike without changing the client's contract.
  EXPECT_EQ(get("/tables/adults/indexes").body, "[]\n");
  EXPECT_EQ(
      get("/tables/people/triggers").body,
      "[{\"name\":\"people_touch\",\"sql\":\"CREATE TRIGGER people_touch AFTER UPDATE ON people BEGIN SELECT 1; END\"}]\n");
  EXPECT_EQ(get("/tables/nokey/triggers").body, "null\n");

  // One answer combines columns, first page, indexes and triggers. The table has no primary key,
  // so the row also carries its rowid, 1 for the first row inserted, and keyedByRowid says that
  // rows are told apart by it.
  auto init = get("/tables/a%2Fb/init");
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(
      init.body,
      "{\"columns\":[{\"cid\":0,\"name\":\"x\",\"type\":\"INTEGER\",\"notNull\":false,\"primaryKey\":false,\"writable\":true}],"
      "\"rows\":{\"columns\":null,\"rows\":[{\"rowid\":1,\"x\":7}],\"total\":1,\"page\":1,\"pageSize\":50},"
      "\"indexes\":[],\"triggers\":[],\"keyedByRowid\":true}\n");
  EXPECT_NE(get("/tables/q%22uote/init").body.find("\"total\":3"), std::string::npos);

  // An unknown table still gives 200 with every part empty and no keyedByRowid. The cause is
  // written to the log only, which is why the log is searched next.
  auto missing = get("/tables/nothing/init");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body,
            "{\"columns\":[],\"rows\":{\"columns\":null,\"rows\":[],\"total\":0,\"page\":1,\"pageSize\":50},"
            "\"indexes\":[],\"triggers\":[]}\n");
  EXPECT_NE(server_->log().find("TableInit count(nothing): count rows for nothing: no such table: nothing"),
            std::string::npos);
  EXPECT_EQ(get("/tables/nothing/schema").body, "[]\n");
  EXPECT_EQ(get("/tables/nothing/triggers").body, "null\n");
  EXPECT_EQ(get("/tables/x/rows").status, 500);
}

TEST_F(Tables, ListingParameters) {
  // Each case pins a fallback. A page below 1 or not a number becomes 1, while a page past the end
  // is kept and lists nothing. A pageSize outside 1 to 1000 falls back to 50 rather than to the
  // nearest limit: 1000 is taken, 1001 gives 50. Only "desc", in any case, reverses the order. The
  // largest 64-bit page times 1000 does not fit in 64 bits, yet must still answer with an empty
  // page.
  struct Case {
    std::string query;
    std::string want;  // page, pageSize and the ids in answer order
  } cases[] = {
      {"", "1/50:1,2,3"},
      {"page=0", "1/50:1,2,3"},
      {"page=-3&pageSize=2", "1/2:1,2"},
      {"page=x&pageSize=1000", "1/1000:1,2,3"},
      {"page=2&pageSize=2", "2/2:3"},
      {"page=9&pageSize=2", "9/2:"},
      {"page=9223372036854775807&pageSize=1000", "9223372036854775807/1000:"},
      {"pageSize=1001", "1/50:1,2,3"},
      {"pageSize=0", "1/50:1,2,3"},
      {"pageSize=ten", "1/50:1,2,3"},
      {"sortBy=id&sortOrder=DESC", "1/50:3,2,1"},
      {"sortBy=id&sortOrder=Desc", "1/50:3,2,1"},
      {"sortBy=id&sortOrder=descending", "1/50:1,2,3"},
      {"sortBy=&sortOrder=desc", "1/50:1,2,3"},
      {"sortBy=score&sortOrder=desc&pageSize=2", "1/2:3,1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = rows("people", c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    std::smatch m;
    // The match keeps iterators into res.body, so the response has to outlive the reads of m
    // below.
    std::regex_search(res.body, m, std::regex("\"page\":(\\d+),\"pageSize\":(\\d+)"));
    std::string got = m[1].str() + "/" + m[2].str() + ":";
    std::string ids;
    // The colon and digits keep the pattern off the "id" in the list of columns, which is followed
    // by a comma.
    static const std::regex idPattern("\"id\":(\\d+)");
    for (std::sregex_iterator it(res.body.begin(), res.body.end(), idPattern), end; it != end; ++it) {
      ids += (ids.empty() ? "" : ",") + (*it)[1].str();
    }
    EXPECT_EQ(got + ids, c.want);
    // The total counts the whole table, whatever page was asked for, including pages that hold no
    // rows.
    EXPECT_NE(res.body.find("\"total\":3"), std::string::npos);
  }
  auto first = rows("people", "pageSize=1");
  // Row objects have their keys in alphabetical order, and only "columns" gives the order of the
  // table. Text in a DATE column is sent as a timestamp, so dateTexts adds what is really stored
  // as row index, column and text: row 0, born, "2024-01-02".
  EXPECT_EQ(
      first.body,
      "{\"columns\":[\"id\",\"name\",\"email\",\"born\",\"score\",\"full\"],\"rows\":[{\"born\":\"2024-01-02T00:00:00Z\","
      "\"email\":\"ann@x\",\"full\":\"Ann!\",\"id\":1,\"name\":\"Ann\",\"score\":2.5}],"
      "\"dateTexts\":[[0,\"born\",\"2024-01-02\"]],\"total\":3,\"page\":1,\"pageSize\":1}\n");
  // A number that had passed through a double would read 9007199254740992 here.
  EXPECT_NE(rows("big").body.find("\"id\":9007199254740993"), std::string::npos);
  // Blobs are shown as text: 61 62 63 reads "abc", while in ff 00 the first byte is not valid
  // UTF-8 and becomes U+FFFD, and the zero byte is escaped.
  EXPECT_NE(rows("blobs").body.find("{\"k\":\"abc\",\"v\":\"abc\"},{\"k\":\"\\ufffd\\u0000\",\"v\":\"bin\"}"),
            std::string::npos);
}

TEST_F(Tables, CreateStatements) {
  EXPECT_EQ(get("/tables/adults/ddl").body,
            "{\"sql\":\"CREATE VIEW adults AS SELECT id, name FROM people WHERE id \\u003e 1\"}\n");
  auto quoted = get("/tables/" + tessaly::percentEncode("q\"uote") + "/ddl");
  EXPECT_EQ(quoted.status, 200);
  EXPECT_NE(quoted.body.find("WITHOUT ROWID"), std::string::npos) << quoted.body;
  // An index is no table: its name finds nothing.
  for (std::string name : {"people_lower", "nothing"}) {
    auto missing = get("/tables/" + name + "/ddl");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "{\"error\":\"No such table: " + name + "\",\"code\":\"NOT_FOUND\"}\n");
  }
}

TEST_F(Tables, Filters) {
  // Returns the total as text, or the whole body when there is none, so that a failed comparison
  // prints the server's error instead of an empty match.
  auto filtered = [&](const std::string& table, const std::string& json) {
    auto res = rows(table, "filters=" + tessaly::percentEncode(json));
    std::smatch m;
    if (!std::regex_search(res.body, m, std::regex("\"total\":(\\d+)"))) return res.body;
    return m[1].str();
  };
  // A "contains" value is taken literally: "%" finds only '50%_off', not all three rows. It
  // ignores case and never matches NULL, so an empty value on email counts 2. Operator names do
  // respect case: "NEQ" counts 1 where "neq" counts 2. Several filters must all hold, so id 3
  // together with not 3 gives 0. Unknown keys are ignored, and null means no filter, like an empty
  // list.
  struct Case {
    std::string filters;
    std::string want;
  } cases[] = {
      {R"([{"column":"name","operator":"contains","value":"50%_off"}])", "1"},
      {R"([{"column":"name","operator":"contains","value":"%"}])", "1"},
      {R"([{"column":"name","operator":"contains","value":"o"}])", "2"},
      {R"([{"column":"name","operator":"contains","value":"ANN"}])", "1"},
      {R"([{"column":"email","operator":"contains","value":""}])", "2"},
      {R"([{"column":"id","operator":"eq","value":"2"}])", "1"},
      {R"([{"column":"id","operator":"neq","value":"2"}])", "2"},
      {R"([{"column":"id","operator":"nieq","value":"2"}])", "2"},
      {R"([{"column":"id","operator":"NEQ","value":"2"}])", "1"},
      {R"([{"column":"id","value":"3"},{"column":"id","operator":"neq","value":"3"}])", "0"},
      {R"([{"column":"name","operator":"contains","value":"n","extra":5}])", "1"},
      {"[]", "3"},
      {"null", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters);
    EXPECT_EQ(filtered("people", c.filters), c.want);
  }
  EXPECT_EQ(filtered("q\"uote", R"([{"column":"k","operator":"eq","value":"a"}])"), "2");
  // Wrong outer type, a number as value, an element that is no object, a cut-off text and trailing
  // characters all get the same 400, so none of them is quietly read as "no filter".
  for (std::string bad : {"{}", R"([{"column":"id","value":2}])", "[1]", "[", "[] x"}) {
    auto res = rows("people", "filters=" + tessaly::percentEncode(bad));
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(res.body, "{\"error\":\"Invalid filters JSON\",\"code\":\"INVALID_FILTERS\"}\n");
  }
  // The filter is well formed here, so the failure comes from the database instead: the rows are
  // counted, and the missing table surfaces as COUNT_FAILED.
  auto failed = rows("nothing", "filters=" + tessaly::percentEncode(R"([{"column":"a","value":"x"}])"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"Failed to count rows: no such table: nothing\",\"code\":\"COUNT_FAILED\"}\n");
}

// grp has just three values, so 8,000 rows tie in each group and a group runs over eight pages of
// 1,000. Without a further order among equal values, two pages could repeat one row and lose
// another.
TEST_F(Tables, SortedPagesVisitEveryRowOnce) {
  // Enough rows that middle pages lie deeper than the top-N sort serves.
  const int kRows = 24'000;
  makeDatabase(server_->dataDir() + "/test-user/dup.db",
               "CREATE TABLE dup(id INTEGER PRIMARY KEY, grp INTEGER, note TEXT);"
               "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                   std::to_string(kRows) +
                   ")"
                   " INSERT INTO dup(grp, note) SELECT i % 3, 'n' FROM c;");
  auto open = server_->request("POST", "/api/databases/open", "{\"path\":\"dup.db\"}");
  std::string dbId = dbIdOf(open);
  ASSERT_FALSE(dbId.empty()) << open.body;
  // This relies on the alphabetical order of keys in a row: grp stands right before id, with
  // nothing between them.
  static const std::regex rowPattern("\"grp\":(\\d+),\"id\":(\\d+)");
  for (std::string order : {"asc", "desc"}) {
    // Ids start at 1, so one extra slot lets an id index the vector directly.
    std::vector<bool> seen(kRows + 1);
    int count = 0;
    // The start value lies outside the groups 0 to 2, below them for ascending and above them for
    // descending order, so the first row always passes.
    int previousGroup = order == "asc" ? -1 : 99;
    // The 24,000 rows fill 24 pages. The loop asks for a 25th, which must add nothing, or the
    // count below would be too high.
    for (int page = 1; page <= kRows / 1000 + 1; ++page) {
      auto res = server_->get("/api/databases/" + dbId + "/tables/dup/rows?sortBy=grp&sortOrder=" + order +
                              "&pageSize=1000&page=" + std::to_string(page));
      ASSERT_EQ(res.status, 200);
      EXPECT_NE(res.body.find("\"columns\":[\"id\",\"grp\",\"note\"]"), std::string::npos);
      for (std::sregex_iterator it(res.body.begin(), res.body.end(), rowPattern), end; it != end; ++it) {
        int group = std::stoi((*it)[1]);
        int id = std::stoi((*it)[2]);
        EXPECT_TRUE(order == "asc" ? group >= previousGroup : group <= previousGroup) << "page " << page;
        // The last group is carried over to the next page, so the order is checked across page
        // borders as well as within a page.
        previousGroup = group;
        EXPECT_FALSE(seen[id]) << "row " << id << " repeated on page " << page;
        seen[id] = true;
        ++count;
      }
    }
    // With no id seen twice, a count equal to kRows means that each row came exactly once.
    EXPECT_EQ(count, kRows) << order;
  }
}

// The ids of a row-listing answer, in order.
std::vector<std::string> pageIds(const std::string& body) {
  static const std::regex idPattern("\"id\":(-?\\d+)");
  std::vector<std::string> ids;
  for (std::sregex_iterator it(body.begin(), body.end(), idPattern), end; it != end; ++it) ids.push_back((*it)[1]);
  return ids;
}

// Every page, walked forwards and backwards, with changes of the file in the
// middle of the walk (by the server and by another program), holds exactly
// the rows of the plain statement at that moment, in its order, with its
// total; for a sort served by a kept list, one served by an index, with and
// without a filter.
TEST_F(Tables, SortedPagesMatchThePlainStatementAsTheFileChanges) {
  std::string file = server_->dataDir() + "/test-user/walk.db";
  // k has no declared type, so it mixes kinds of value that SQLite sorts in classes: i = 7 gives
  // NULL, 8 gives 'x3', 9 gives 0.0 and 10 gives 67. The ids are multiples of 3 up to 4500.
  makeDatabase(file,
               "CREATE TABLE walk(id INTEGER PRIMARY KEY, k, j INTEGER, note TEXT);"
               "CREATE INDEX walk_j ON walk(j);"
               "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1500)"
               " INSERT INTO walk SELECT i * 3, CASE i % 7 WHEN 0 THEN NULL WHEN 1 THEN 'x' || (i % 5)"
               " WHEN 2 THEN (i % 9) / 2.0 ELSE (i * 37) % 101 END, i % 13, 'n' || i FROM c;");
  auto open = server_->request("POST", "/api/databases/open", "{\"path\":\"walk.db\"}");
  std::string dbId = dbIdOf(open);
  ASSERT_FALSE(dbId.empty()) << open.body;
  std::string base = "/api/databases/" + dbId;
  // Writes on this connection bypass the server, which has to notice from the file that anything
  // it kept is out of date.
  auto other = tessaly::sqlite::Database::open(file);  // this test process is the other program
  ASSERT_TRUE(other);

  // sort is what the request asks for and orderSql the same order written out. The rowid settles
  // ties in the direction of the first key: "sort=-j&sort=k" ends in rowid DESC. A column named
  // twice counts once, where it first stands. The filter comes either as JSON or as an f.
  // parameter inside sort, and filterSql is its equal in SQL.
  struct Walk {
    std::string sort, orderSql, filterJson, filterSql;
  } walks[] = {
      {"sortBy=k&sortOrder=asc", "k ASC, rowid ASC", "", ""},
      {"sortBy=k&sortOrder=desc", "k DESC, rowid DESC", "", ""},
      {"sortBy=k&sortOrder=desc", "k DESC, rowid DESC", R"([{"column":"note","operator":"contains","value":"3"}])",
       " WHERE note LIKE '%3%'"},
      {"sortBy=j&sortOrder=asc", "j ASC, rowid ASC", "", ""},
      {"sort=-j&sort=k", "j DESC, k ASC, rowid DESC", "", ""},
      {"sort=k&sort=-note&sort=k&f.j=%3E2", "k ASC, note DESC, rowid ASC", "", " WHERE j > 2"},
  };
  const int kPageSize = 70;
  // Runs on through all the walks instead of starting again, so each edit below gets its own row
  // and its own value of k.
  int change = 0;
  for (const auto& walk : walks) {
    SCOPED_TRACE(walk.sort + walk.filterSql);
    // Asks the shell anew on every call, because the file changes between pages. An empty result
    // is a lone newline and gives no ids.
    auto expected = [&] {
      std::string all = sqliteQuery(file, "SELECT group_concat(id) FROM (SELECT id FROM walk" + walk.filterSql +
                                              " ORDER BY " + walk.orderSql + ");");
      std::vector<std::string> ids;
      std::stringstream in(all.substr(0, all.find('\n')));
      for (std::string id; std::getline(in, id, ',');) ids.push_back(id);
      return ids;
    };
    // The expected ids are read before the request, and nothing writes to the file in between, so
    // both sides see the same state.
    auto check = [&](int page) {
      auto want = expected();
      auto res = server_->get(base + "/tables/walk/rows?" + walk.sort + "&pageSize=" + std::to_string(kPageSize) +
                              "&page=" + std::to_string(page) +
                              (walk.filterJson.empty() ? "" : "&filters=" + tessaly::percentEncode(walk.filterJson)));
      // Inside a lambda a fatal assertion returns from the lambda only: the walk goes on with the
      // next page.
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_NE(res.body.find("\"total\":" + std::to_string(want.size()) + ","), std::string::npos) << "page " << page;
      // The start is capped at the number of rows, so a page past the end expects an empty slice
      // instead of reaching beyond the vector.
      size_t from = std::min(want.size(), size_t(page - 1) * kPageSize);
      auto at = [&](size_t i) { return want.begin() + static_cast<std::ptrdiff_t>(i); };
      std::vector<std::string> slice(at(from), at(std::min(want.size(), from + kPageSize)));
      EXPECT_EQ(pageIds(res.body), slice) << "page " << page;
    };
    // Taken once, before this walk's edits: 1,500 rows at 70 a page give 21 full pages and a part,
    // so 22. The loop also asks for the page after that.
    int pages = static_cast<int>(expected().size()) / kPageSize + 1;
    for (int page = 1; page <= pages + 1; ++page) {
      check(page);
      if (page == 3) {  // through the server: a row moves to the other end of the order
        // In the first walk change is 2 at this point, so row 36 gets k = -1002 and j = 99, far
        // from the 0 to 12 that j starts with. Rows behind it shift, and the pages that follow
        // must show it.
        auto moved = server_->request("PUT", base + "/tables/walk/rows",
                                      "{\"data\":{\"k\":" + std::to_string(-1000 - change) +
                                          ",\"j\":99},\"filters\":{\"id\":" + std::to_string(30 + 3 * change) + "}}");
        ASSERT_EQ(moved.status, 200) << moved.body;
      }
      if (page == 6) {  // another program: rows come and go
        // Both notes contain a 3, so the new rows also fall into the walk filtered on that digit.
        ASSERT_TRUE((*other)->exec("INSERT INTO walk(k, j, note) VALUES (5, 5, 'n33'), ('x1', 1, 'n3')"));
        ASSERT_TRUE((*other)->exec("DELETE FROM walk WHERE id = ?", {int64_t{300 + 3 * change}}));
      }
      ++change;
    }
    for (int page = pages; page >= 1; --page) {
      check(page);
      if (page == pages - 2) {
        // 'zz' sorts after the numbers and the 'x' texts, and -1 before the other values of j, so
        // this moves rows to the ends of both orders while the walk is going backwards.
        ASSERT_TRUE((*other)->exec("UPDATE walk SET k = 'zz', j = -1 WHERE id % 97 = 0"));
      }
    }
  }
  // The exact counts of the table list follow the other program's changes too.
  ASSERT_TRUE((*other)->exec("DELETE FROM walk WHERE id > 4000"));
  std::string count = sqliteQuery(file, "SELECT count(*) FROM walk;");
  // The shell's answer ends in a newline, which would break the JSON text built from it.
  count.pop_back();
  auto list = server_->get(base + "/tables");
  EXPECT_NE(list.body.find("{\"name\":\"walk\",\"rowCount\":" + count + "}"), std::string::npos) << list.body;
}

TEST_F(Tables, Editing) {
  // error is the complete message, since the comparison runs on to the quote that closes it; only
  // the value of code is left open.
  struct Refusal {
    const char* method;
    std::string table;
    std::string body;
    int status;
    std::string error;
  } refusals[] = {
      {"POST", "people", "", 400, "Invalid request body"},
      {"POST", "people", "[]", 400, "Invalid request body"},
      {"POST", "people", "{\"data\":[1]}", 400, "Invalid request body"},
      {"POST", "people", "{\"data\":{}}", 400, "data is required"},
      {"POST", "people", "null", 400, "data is required"},
      {"POST", "adults", "{\"data\":{\"name\":\"x\"}}", 400, "Table has no writable columns"},
      {"POST", "nothing", "{\"data\":{\"name\":\"x\"}}", 404, "No such table: nothing"},
      {"PUT", "nothing", "{\"data\":{\"name\":\"x\"},\"filters\":{\"id\":1}}", 404, "No such table: nothing"},
      {"DELETE", "nothing", "{\"filters\":{\"id\":1}}", 404, "No such table: nothing"},
      {"POST", "people", "{\"data\":{\"full\":\"x\"}}", 400, "Attempted to write read-only columns: full"},
      {"POST", "people", "{\"data\":{\"Name\":\"x\"}}", 400, "Attempted to write read-only columns: Name"},
      {"POST", "people", "{\"data\":{\"name\":{\"a\":1}}}", 400,
       "Failed to insert row: column name: an object is not a value a cell can hold"},
      {"POST", "people", "{\"data\":{\"email\":\"x\"}}", 409,
       "Failed to insert row: NOT NULL constraint failed: people.name"},
      {"PUT", "people", "{\"data\":{},\"filters\":{}}", 400, "data is required"},
      {"PUT", "people", "{\"data\":{\"name\":\"x\"},\"filters\":{\"nope\":1}}", 400, "No valid filters provided"},
      {"PUT", "people", "{\"data\":{\"name\":\"x\"},\"filters\":5}", 400, "Invalid request body"},
      {"PUT", "people", "{\"data\":{\"name\":\"x\"},\"filters\":{\"id\":[1]}}", 400,
       "Failed to update rows: an array is not a value a cell can hold"},
      {"DELETE", "people", "{\"filters\":{\"ID\":1}}", 400, "No valid filters provided"},
      {"DELETE", "people", "{}", 400, "No valid filters provided"},
      {"DELETE", "adults", "{\"filters\":{\"id\":2}}", 400,
       "Failed to delete rows: cannot modify adults because it is a view"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    auto res = edit(r.method, r.table, r.body);
    EXPECT_EQ(res.status, r.status);
    EXPECT_TRUE(res.body.starts_with("{\"error\":\"" + r.error + "\",\"code\":\"")) << res.body;
  }
  // None of the refused requests may have left a row behind or removed one, not even the DELETE
  // with an empty body.
  EXPECT_EQ(sqliteQuery(file_, "SELECT count(*) FROM people;"), "3\n");

  // The outer key is accepted as "Data", although column names must match exactly: "Name" and "ID"
  // were refused above. The column types still apply when storing, so 3 in a REAL column becomes
  // 3.0, and true is kept as 1.
  auto inserted = edit("POST", "people", "{\"Data\":{\"name\":\"Cy\",\"score\":3,\"born\":true}}");
  EXPECT_EQ(inserted.status, 201);
  EXPECT_EQ(inserted.body, "{\"inserted\":1,\"lastID\":4}\n");
  EXPECT_EQ(sqliteQuery(file_, "SELECT typeof(score), score, born, full FROM people WHERE id = 4;"),
            "real|3.0|1|Cy!\n");
  // TEXT affinity turns the number 3 into text. The row is found by rowid 4 because the table
  // started with three rows and has no key.
  edit("POST", "nokey", "{\"data\":{\"v\":3}}");
  EXPECT_EQ(sqliteQuery(file_, "SELECT typeof(v) FROM nokey WHERE rowid = 4;"), "text\n");
  makeDatabase(server_->dataDir() + "/test-user/unused.db", "");
  EXPECT_EQ(edit("POST", "big", "{\"data\":{\"v\":\"3 as int\",\"id\":3}}").status, 201);
  EXPECT_EQ(sqliteQuery(file_, "SELECT typeof(id) FROM big WHERE id = 3;"), "integer\n");

  // The id in the filter has to reach SQLite as an integer. Rounded to a double it would match no
  // row, and the answer would be 0.
  EXPECT_EQ(edit("PUT", "big", "{\"data\":{\"v\":\"changed\"},\"filters\":{\"id\":9007199254740993}}").body,
            "{\"updated\":1}\n");
  EXPECT_EQ(sqliteQuery(file_, "SELECT v FROM big WHERE id = 9007199254740993;"), "changed\n");
  // Both parts of the key must match: only ('a', '2') becomes ('a', '9'), and ('a', '1') stays.
  EXPECT_EQ(edit("PUT", "q\"uote", "{\"data\":{\"v\":\"9\"},\"filters\":{\"k\":\"a\",\"v\":\"2\"}}").body,
            "{\"updated\":1}\n");
  EXPECT_EQ(sqliteQuery(file_, "SELECT group_concat(k || v) FROM (SELECT * FROM \"q\"\"uote\" ORDER BY k, v);"),
            "a1,a9,b1\n");
  // In SQLite a text never equals a blob, so the key as the listing shows it, "abc", finds
  // x'616263' only if the server allows for the stored type.
  EXPECT_EQ(edit("PUT", "blobs", "{\"data\":{\"v\":\"found\"},\"filters\":{\"k\":\"abc\"}}").body, "{\"updated\":1}\n");
  // Matching no row is a success with a count of 0, not an error.
  EXPECT_EQ(edit("PUT", "people", "{\"data\":{\"name\":\"x\"},\"filters\":{\"id\":99}}").body, "{\"updated\":0}\n");

  // The unknown column is dropped as long as a known one remains. Both identical rows go, since
  // the filter has nothing to tell them apart.
  EXPECT_EQ(edit("DELETE", "nokey", "{\"filters\":{\"v\":\"x\",\"unknown\":1}}").body, "{\"deleted\":2}\n");
  EXPECT_EQ(edit("DELETE", "big", "{\"filters\":{\"id\":9007199254740993}}").body, "{\"deleted\":1}\n");
  EXPECT_EQ(sqliteQuery(file_, "SELECT count(*) FROM big WHERE id = 9007199254740993;"), "0\n");
  EXPECT_NE(server_->log().find("Insert(people): "), std::string::npos);
}

// The second round is the point: a save must leave the open database attached to the same file, or
// the later edit would be missing from the shell's answer or from the listing.
TEST_F(Tables, EditsBeforeAndAfterASaveBothReachTheFile) {
  ASSERT_EQ(edit("POST", "nokey", "{\"data\":{\"v\":\"before\"}}").status, 201);
  ASSERT_EQ(server_->request("POST", base_ + "/save").status, 200);
  ASSERT_EQ(edit("POST", "nokey", "{\"data\":{\"v\":\"after\"}}").status, 201);
  ASSERT_EQ(server_->request("POST", base_ + "/save").status, 200);
  EXPECT_EQ(sqliteQuery(file_, "SELECT group_concat(v) FROM nokey WHERE v IN ('before', 'after');"), "before,after\n");
  EXPECT_NE(rows("nokey").body.find("\"after\""), std::string::npos);
}

// The edits go in through the second id while the saves go through the first. Two rounds show that
// the first save does not cut the other id off from the file.
TEST_F(Tables, ASaveReachesEveryIdOpenOnTheFile) {
  auto second = server_->request("POST", "/api/databases/open", "{\"path\":\"t.db\"}");
  std::string id = dbIdOf(second);
  ASSERT_FALSE(id.empty()) << second.body;
  std::string other = "/api/databases/" + id + "/tables/nokey/rows";
  ASSERT_EQ(server_->request("POST", other, "{\"data\":{\"v\":\"one\"}}").status, 201);
  ASSERT_EQ(server_->request("POST", base_ + "/save").status, 200);
  ASSERT_EQ(server_->request("POST", other, "{\"data\":{\"v\":\"two\"}}").status, 201);
  ASSERT_EQ(server_->request("POST", base_ + "/save").status, 200);
  EXPECT_EQ(sqliteQuery(file_, "SELECT group_concat(v) FROM nokey WHERE v IN ('one', 'two');"), "one,two\n");
}
