// Comparing two database files through the real binary: the counts agree
// with sqldiff's statements on the same pair, the patch run by the sqlite3
// shell on a copy of the left gives the right's .dump exactly, and bad
// inputs are refused the way the open endpoint refuses them.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "harness.hpp"

using namespace apitest;

namespace {

namespace cj = boost::json;
namespace fs = std::filesystem;

// How many rows of one table differ, in the three ways a comparison tells apart. The defaulted
// comparison lets whole maps of these be compared at once.
struct Counts {
  int64_t onlyLeft = 0, onlyRight = 0, changed = 0;
  bool operator==(const Counts&) const = default;
};

// Lets the test framework print readable counts when two maps differ, in place of raw bytes.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{onlyLeft " << c.onlyLeft << ", onlyRight " << c.onlyRight << ", changed " << c.changed << "}";
}

// Returns what the command writes to standard output. The exit status is dropped and error output
// is not captured, so a caller that cares about errors must add 2>&1 and look at the text.
std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return out;
  // The number of bytes read is passed on to append, so output with zero bytes in it is kept
  // whole.
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// What sqldiff's script does per table: DELETE, INSERT and UPDATE statements.
std::map<std::string, Counts> sqldiffCounts(const std::string& left, const std::string& right) {
  std::map<std::string, Counts> counts;
  std::string out = runCommand("sqldiff '" + left + "' '" + right + "'");
  // Takes the statement kind and the table name, quoted or not, from the start of a line. The "re"
  // delimiter is needed because the pattern itself contains a bracket followed by a quote, which
  // would end a plain raw string.
  std::regex line(R"re(^(DELETE FROM|UPDATE|INSERT INTO) "?(\w+)"?)re");
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // Lines that start with anything else are no row statements and are not counted.
    if (!std::regex_search(l, m, line)) continue;
    // The entry is made at the first statement for a table. sqldiff turns the left file into the
    // right, so a DELETE is a row found only on the left and an INSERT one found only on the
    // right. A table without differences gets no entry.
    Counts& c = counts[m[2]];
    (m[1] == "DELETE FROM" ? c.onlyLeft : m[1] == "UPDATE" ? c.changed : c.onlyRight)++;
  }
  return counts;
}

// Reports a body that is not JSON together with its text, then returns a null value. The callers
// go straight on to as_object(), which throws on null and so ends that test.
cj::value parse(const Response& r) {
  boost::system::error_code ec;
  auto v = cj::parse(r.body, ec);
  if (ec) ADD_FAILURE() << "not JSON: " << r.body;
  return v;
}

// Starts a server without any database, as each test writes its own pair of files. Only the left
// side is opened; the right is named in the query of each request.
class Compare : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<Server>(); }

  // The user's directory on disk. The names sent to the server are relative to it, so file("a.db")
  // and the path "a.db" mean the same file.
  std::string file(const std::string& name) const { return server_->dataDir() + "/test-user/" + name; }

  // Returns the URL prefix of the opened file. The name is put into the JSON unescaped, so use
  // names without quotes or backslashes.
  std::string open(const std::string& name) {
    auto opened = server_->request("POST", "/api/databases/open", "{\"path\":\"" + name + "\"}");
    std::string id = dbIdOf(opened);
    EXPECT_FALSE(id.empty()) << opened.body;
    return "/api/databases/" + id;
  }

  std::unique_ptr<Server> server_;
};

// Two SQL scripts that build the left and the right file, and which of the two checks apply to the
// pair. A new pair gets both checks unless it says otherwise.
struct PairCase {
  const char* name;
  const char* left;
  const char* right;
  bool checkSqldiff = true;  // sqldiff reads only row differences of tables alike
  bool dumpsMatch = true;    // false where values equal for the comparison still print apart
};

// In the first pair row 3 is only on the left, 5 and 6 only on the right, and 2 and 4 are changed.
// Without a key the rowid decides: 2 and 4 are only left, 9 only right and 3 changed, although two
// left rows hold equal values. In the large pair 1000 rows are deleted and 1000 added; of the 1298
// multiples of 77, 12 are also multiples of 100 and already gone, which leaves 1286 changed.
const PairCase kPairs[] = {
    {"rows added, removed, changed",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, n REAL);"
     "INSERT INTO t VALUES (1,'a',1.5),(2,'b',2),(3,'c',NULL),(4,'d',4);",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, n REAL);"
     "INSERT INTO t VALUES (1,'a',1.5),(2,'B',2),(4,'d',4.25),(5,'e',5),(6,'it''s',NULL);"},
    {"a table dropped and one added, an index added",
     "CREATE TABLE keep(id INTEGER PRIMARY KEY, v); INSERT INTO keep VALUES (1,'x');"
     "CREATE TABLE old(a, b); INSERT INTO old VALUES (1,2);",
     "CREATE TABLE keep(id INTEGER PRIMARY KEY, v); INSERT INTO keep VALUES (1,'x');"
     "CREATE TABLE fresh(id INTEGER PRIMARY KEY AUTOINCREMENT, w TEXT); INSERT INTO fresh(w) VALUES ('p'),('q');"
     "CREATE INDEX keep_v ON keep(v);",
     false},
    {"a column added", "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT); INSERT INTO t VALUES (1,'x'),(2,'y');",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT); INSERT INTO t VALUES (1,'x'),(2,'z');"
     "ALTER TABLE t ADD COLUMN b INTEGER DEFAULT 7; UPDATE t SET b = 8 WHERE id = 1;",
     false},
    {"a column's type changed",
     "CREATE TABLE k(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO k VALUES (1,'1'),(2,'two');",
     "CREATE TABLE k(id INTEGER PRIMARY KEY, v INTEGER, w); INSERT INTO k VALUES (1,1,NULL),(3,3,x'00');", false},
    {"no key: rows by rowid", "CREATE TABLE n(a, b); INSERT INTO n VALUES (1,2),(1,2),(3,4),(5,6);",
     "CREATE TABLE n(a, b); INSERT INTO n VALUES (1,2),(1,2),(3,40); DELETE FROM n WHERE rowid = 2;"
     "INSERT INTO n(rowid, a, b) VALUES (9, 7, 8);"},
    {"WITHOUT ROWID with a two-column key",
     "CREATE TABLE w(k TEXT, j INTEGER, v, PRIMARY KEY(k, j)) WITHOUT ROWID;"
     "INSERT INTO w VALUES ('a',1,'x'),('a',2,'y'),('b',1,'z');",
     "CREATE TABLE w(k TEXT, j INTEGER, v, PRIMARY KEY(k, j)) WITHOUT ROWID;"
     "INSERT INTO w VALUES ('a',1,'x'),('a',2,'Y'),('c',1,'z'),('A',1,'upper');"},
    {"BLOBs by their bytes, text is not a BLOB",
     "CREATE TABLE b(id INTEGER PRIMARY KEY, d BLOB);"
     "INSERT INTO b VALUES (1,x'00ff'),(2,x'0102'),(3,'abc'),(4,x'');",
     "CREATE TABLE b(id INTEGER PRIMARY KEY, d BLOB);"
     "INSERT INTO b VALUES (1,x'00ff'),(2,x'0103'),(3,x'616263'),(4,'');"},
    {"NULL is not empty text",
     "CREATE TABLE e(id INTEGER PRIMARY KEY, s TEXT); INSERT INTO e VALUES (1,NULL),(2,''),(3,NULL);",
     "CREATE TABLE e(id INTEGER PRIMARY KEY, s TEXT); INSERT INTO e VALUES (1,''),(2,NULL),(3,NULL);"},
    {"an integer equals a real of the same value, as sqldiff has it",
     "CREATE TABLE f(id INTEGER PRIMARY KEY, x); INSERT INTO f VALUES (1,1),(2,2.5),(3,3);",
     "CREATE TABLE f(id INTEGER PRIMARY KEY, x); INSERT INTO f VALUES (1,1.0),(2,2.5),(3,'3');", true, false},
    {"100k rows",
     "CREATE TABLE big(id INTEGER PRIMARY KEY, v TEXT, n INTEGER);"
     "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i < 100000)"
     " INSERT INTO big SELECT i, 'row ' || i, i * 3 FROM s;",
     "CREATE TABLE big(id INTEGER PRIMARY KEY, v TEXT, n INTEGER);"
     "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i < 100000)"
     " INSERT INTO big SELECT i, 'row ' || i, i * 3 FROM s;"
     "DELETE FROM big WHERE id % 100 = 0; UPDATE big SET n = -n WHERE id % 77 = 0;"
     "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i < 1000)"
     " INSERT INTO big SELECT 200000 + i, NULL, i FROM s;"},
};

TEST_F(Compare, CountsAgreeWithSqldiffAndThePatchGivesTheRightDump) {
  // The pairs share one server and one directory, so each gets its own names: l0.db and r0.db,
  // then l1.db and r1.db.
  int n = 0;
  for (const auto& c : kPairs) {
    SCOPED_TRACE(c.name);
    std::string left = "l" + std::to_string(n) + ".db", right = "r" + std::to_string(n) + ".db";
    ++n;
    makeDatabase(file(left), c.left);
    makeDatabase(file(right), c.right);
    std::string base = open(left);
    auto res = server_->get(base + "/compare?path=" + right);
    ASSERT_EQ(res.status, 200) << res.body;
    auto summary = parse(res).as_object();

    std::map<std::string, Counts> ours;
    for (const auto& t : summary["tables"].as_array()) {
      const auto& o = t.as_object();
      Counts counts{o.at("onlyLeft").as_int64(), o.at("onlyRight").as_int64(), o.at("changed").as_int64()};
      // Tables without differences are dropped, because sqldiff prints nothing for them and its
      // map has no such entry.
      if (counts != Counts{}) ours[std::string(o.at("name").as_string())] = counts;
    }
    // Skipped where a table or a column exists on one side only, since the script then holds more
    // than row statements.
    if (c.checkSqldiff) {
      EXPECT_EQ(ours, sqldiffCounts(file(left), file(right))) << res.body;
    }

    auto patch = server_->get(base + "/compare/patch?path=" + right);
    ASSERT_EQ(patch.status, 200) << patch.body;
    EXPECT_NE(patch.header("Content-Type").find("text/plain"), std::string::npos);
    EXPECT_NE(patch.header("Content-Disposition").find("attachment"), std::string::npos);
    std::string copy = file("copy.db"), script = file("patch.sql");
    // The patch runs on a copy, so the open left file stays as it was. The copy's name is reused
    // for each pair, hence the overwrite.
    fs::copy_file(file(left), copy, fs::copy_options::overwrite_existing);
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before the shell reads it.
    std::ofstream(script) << patch.body;
    // With -bail the shell stops at the first error, and 2>&1 brings its message into the result.
    // An empty string therefore means that the script ran to its end without complaint.
    std::string applied = runCommand("sqlite3 -bail '" + copy + "' < '" + script + "' 2>&1");
    EXPECT_EQ(applied, "") << patch.body;
    if (c.dumpsMatch) {
      EXPECT_EQ(sqliteQuery(copy, ".dump"), sqliteQuery(file(right), ".dump")) << patch.body;
    } else {
      // Only the text '3' differs from the integer 3; 1 and 1.0 are equal.
      std::regex update("^UPDATE ", std::regex::multiline);
      // Row 1 gets no statement although 1 and 1.0 print differently, which is why the dumps of
      // this pair are not compared. One UPDATE, for row 3, is what remains; the multiline flag
      // lets the pattern match at the start of each line.
      EXPECT_EQ(
          std::distance(std::sregex_iterator(patch.body.begin(), patch.body.end(), update), std::sregex_iterator()), 1)
          << patch.body;
    }
  }
}

TEST_F(Compare, SummaryNamesTheSchemaChangesAndTheColumnsCompared) {
  makeDatabase(file("a.db"),
               "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT); INSERT INTO t VALUES (1,'x');"
               "CREATE TABLE gone(x); CREATE VIEW v AS SELECT a FROM t;");
  makeDatabase(file("b.db"),
               "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b); INSERT INTO t VALUES (1,'x',5);"
               "CREATE VIEW v AS SELECT a FROM t; CREATE TABLE n(z);");
  auto res = server_->get(open("a.db") + "/compare?path=b.db");
  ASSERT_EQ(res.status, 200) << res.body;
  auto s = parse(res).as_object();
  EXPECT_FALSE(s["same"].as_bool());
  std::map<std::string, std::string> changes;
  for (const auto& d : s["schema"].as_array()) {
    changes[std::string(d.at("name").as_string())] = std::string(d.at("change").as_string());
  }
  // The view v is defined alike on both sides, so it must be missing from this list even though
  // the table it reads has changed.
  EXPECT_EQ(changes, (std::map<std::string, std::string>{{"t", "changed"}, {"gone", "removed"}, {"n", "added"}}));
  auto tables = s["tables"].as_array();
  // Rows are compared for objects that exist on both sides; gone and n appear in the schema list
  // alone.
  ASSERT_EQ(tables.size(), 2u) << res.body;  // t and the view v
  auto t = tables[0].as_object();
  EXPECT_EQ(t["matchedBy"].as_string(), "key");
  EXPECT_EQ(cj::serialize(t["sharedColumns"]), R"(["id","a"])");
  // The right side has a 5 in the new column b, yet the row counts as unchanged because id and a
  // agree.
  EXPECT_EQ(t["changed"].as_int64(), 0);  // compared on the shared columns only
  auto v = tables[1].as_object();
  // A view has neither a key nor rowids to pair rows by, so its rows are matched by their whole
  // content. A differing row would then count as one on each side, which is why the two counts are
  // added up.
  EXPECT_EQ(v["matchedBy"].as_string(), "content");
  EXPECT_EQ(v["onlyLeft"].as_int64() + v["onlyRight"].as_int64(), 0);
}

TEST_F(Compare, RowsComePageByPageWithBothValuesOfAChange) {
  // Row 1 differs in both value columns, 2 is alike, 3 and 4 are only on the left, and 5 and 6
  // only on the right, so each kind has a known number of rows.
  makeDatabase(file("a.db"),
               "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT, d BLOB);"
               "INSERT INTO t VALUES (1,'a',x'01'),(2,'b',NULL),(3,'c',NULL),(4,'d',NULL);");
  makeDatabase(file("b.db"),
               "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT, d BLOB);"
               "INSERT INTO t VALUES (1,NULL,x'02'),(2,'b',NULL),(5,'e',NULL),(6,'f',NULL);");
  std::string base = open("a.db") + "/compare/rows?path=b.db&table=t";
  auto changed = server_->get(base + "&kind=changed");
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto rows = parse(changed).as_object()["rows"].as_array();
  ASSERT_EQ(rows.size(), 1u) << changed.body;
  EXPECT_EQ(cj::serialize(rows[0].as_object()["key"]), "[1]");
  // A change lists the columns that differ, without the key, which stands beside it. NULL is a
  // JSON null and a blob is an object with its hex digits, so neither can be mistaken for text.
  EXPECT_EQ(cj::serialize(rows[0].as_object()["changes"]),
            R"([{"column":"s","left":"a","right":null},{"column":"d","left":{"blob":"01"},"right":{"blob":"02"}}])");

  // Pages count from 0: leaving page out gives the first, and page=1 the second. With one row per
  // page, "more" must be true after row 5 and false after row 6.
  auto first = parse(server_->get(base + "&kind=onlyRight&pageSize=1")).as_object();
  // The key is an array even for a single column, as a table may have a key of several.
  EXPECT_EQ(cj::serialize(first["rows"]), R"([{"key":[5],"values":[5,"e",null]}])");
  EXPECT_TRUE(first["more"].as_bool());
  auto second = parse(server_->get(base + "&kind=onlyRight&pageSize=1&page=1")).as_object();
  EXPECT_EQ(cj::serialize(second["rows"]), R"([{"key":[6],"values":[6,"f",null]}])");
  EXPECT_FALSE(second["more"].as_bool());
  auto left = parse(server_->get(base + "&kind=onlyLeft")).as_object();
  EXPECT_EQ(left["rows"].as_array().size(), 2u);
}

TEST_F(Compare, ASnapshotOfThisFileIsTheOtherSide) {
  makeDatabase(file("h.db"), "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t VALUES (1,'a');");
  makeDatabase(file("other.db"), "CREATE TABLE u(x);");
  std::string base = open("h.db");
  // The snapshot compared below is the copy the server keeps before it applies a structure change,
  // so one such change is needed first.
  auto applied = server_->request("POST", base + "/schema/apply",
                                  R"({"op":"addColumn","table":"t","columns":[{"name":"extra","type":"TEXT"}]})");
  ASSERT_EQ(applied.status, 200) << applied.body;
  auto changes = parse(server_->get(base + "/changes")).as_object()["changes"].as_array();
  ASSERT_FALSE(changes.empty());
  // The id of the change also names its snapshot. Index 0 is the newest entry.
  std::string id = std::to_string(changes[0].as_object()["id"].as_int64());

  auto res = server_->get(base + "/compare?snapshot=" + id);
  ASSERT_EQ(res.status, 200) << res.body;
  auto s = parse(res).as_object();
  // The right side is identified by the snapshot's number here, in place of a path.
  EXPECT_EQ(s["right"].as_object()["snapshot"].as_int64(), std::stoll(id));
  // Adding the column is the one schema difference, and it shows as a changed table, not as one
  // removed and one added.
  ASSERT_EQ(s["schema"].as_array().size(), 1u) << res.body;
  EXPECT_EQ(s["schema"].as_array()[0].as_object()["change"].as_string(), "changed");

  // The patch takes the file back to the copy.
  auto patch = server_->get(base + "/compare/patch?snapshot=" + id);
  ASSERT_EQ(patch.status, 200) << patch.body;
  // The copy lacks the added column, and the patch gets there by dropping the table, not by
  // altering it in place.
  EXPECT_NE(patch.body.find("DROP TABLE \"t\";"), std::string::npos) << patch.body;

  // Another database's change is not this one's.
  std::string otherBase = open("other.db");
  auto foreign = server_->get(otherBase + "/compare?snapshot=" + id);
  // The id does exist, but in the history of h.db, so a lookup must be tied to the opened file. A
  // search by id alone would hand over the content of another database.
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_NE(foreign.body.find("CHANGE_NOT_FOUND"), std::string::npos);
}

TEST_F(Compare, ApplyTurnsTheOpenFileIntoTheOtherAsOneRestorableChange) {
  // The two files differ in every way at once: row 1 changed, 2 removed, 3 added, one table
  // dropped and one created with a blob in it.
  makeDatabase(file("a.db"),
               "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT); INSERT INTO t VALUES (1,'a'),(2,'b');"
               "CREATE TABLE old(x);");
  makeDatabase(file("b.db"),
               "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT); INSERT INTO t VALUES (1,'A'),(3,'c');"
               "CREATE TABLE fresh(y); INSERT INTO fresh VALUES (x'00ff');");
  std::string base = open("a.db");
  std::string before = sqliteQuery(file("a.db"), ".dump");
  // A request without the confirmation must be turned down before anything is written, which the
  // unchanged dump then shows.
  auto refused = server_->request("POST", base + "/compare/apply?path=b.db", "{}");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("CONFIRM_REQUIRED"), std::string::npos);
  EXPECT_EQ(sqliteQuery(file("a.db"), ".dump"), before);

  auto applied = server_->request("POST", base + "/compare/apply?path=b.db", R"({"confirm":true})");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(sqliteQuery(file("a.db"), ".dump"), sqliteQuery(file("b.db"), ".dump"));
  // The comparison has to agree with the dumps: after the apply no difference may be left.
  EXPECT_TRUE(parse(server_->get(base + "/compare?path=b.db")).as_object()["same"].as_bool());

  auto changes = parse(server_->get(base + "/changes")).as_object()["changes"].as_array();
  // The script touches schema and rows in several statements, yet the history gets a single entry,
  // so one restore takes the whole of it back.
  ASSERT_EQ(changes.size(), 1u);
  auto change = changes[0].as_object();
  EXPECT_EQ(change["kind"].as_string(), "script");
  ASSERT_TRUE(change["restorable"].as_bool());
  auto restored = server_->request("POST", base + "/changes/" + std::to_string(change["id"].as_int64()) + "/restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  // Equal to the dump from before the apply, so the kept copy was made ahead of the first
  // statement of the script.
  EXPECT_EQ(sqliteQuery(file("a.db"), ".dump"), before);
}

TEST_F(Compare, BadInputsAreRefused) {
  makeDatabase(file("a.db"), "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, 'x');");
  // Has the extension of a database but not its header, so the content must be what decides.
  std::ofstream(file("notes.db")) << "just some text, long enough to have a header";
  // A file with the engine's header whose table page is overwritten.
  makeDatabase(file("damaged.db"),
               "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
               "INSERT INTO t VALUES (1, 'x');");
  {
    // Opened for both reading and writing, so that the file is not truncated. The enclosing block
    // closes the stream and writes the bytes out before the server reads the file.
    std::fstream f(file("damaged.db"), std::ios::in | std::ios::out | std::ios::binary);
    // With the default page size of 4096 this is where the second page starts, which holds the
    // rows of t. The first page, with the header and the schema, stays intact, so the file still
    // opens as a database and fails only when the table is read.
    f.seekp(4096);
    std::string junk(4096, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  makeDatabase(server_->dataDir() + "/mallory/secret.db", "CREATE TABLE s(x);");
  // The link lies in the user's own directory and its name looks harmless, but it leads to another
  // user's file. A check of the path text alone would let it through, so the link must be
  // resolved.
  fs::create_symlink(server_->dataDir() + "/mallory/secret.db", file("link.db"));
  std::string base = open("a.db");

  // code is a piece of text that must occur in the answer; for the damaged file it is a word of
  // the engine's message instead of an error code.
  struct Bad {
    const char* query;
    int status;
    const char* code;
  };
  // Exactly one of path and snapshot must be given, so none and both are refused alike. A snapshot
  // that is no number gives 400, while a number without a change gives 404.
  const Bad bad[] = {
      {"", 400, "COMPARE_SIDE_REQUIRED"},
      {"?path=a.db&snapshot=1", 400, "COMPARE_SIDE_REQUIRED"},
      {"?path=../mallory/secret.db", 400, "INVALID_PATH"},
      {"?path=link.db", 400, "INVALID_PATH"},
      {"?path=missing.db", 404, "NOT_FOUND"},
      {"?path=notes.db", 400, "NOT_A_DATABASE"},
      {"?path=damaged.db", 500, "malformed"},  // the engine's word, never an empty difference
      {"?snapshot=abc", 400, "INVALID_CHANGE_ID"},
      {"?snapshot=999", 404, "CHANGE_NOT_FOUND"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.query);
    // The summary and the patch must refuse in the same way, or the patch endpoint could answer a
    // bad input with an empty script that reads as "no difference".
    for (const char* endpoint : {"/compare", "/compare/patch"}) {
      auto res = server_->get(base + endpoint + b.query);
      EXPECT_EQ(res.status, b.status) << endpoint << ": " << res.body;
      EXPECT_NE(res.body.find(b.code), std::string::npos) << endpoint << ": " << res.body;
    }
  }
  EXPECT_EQ(server_->get("/api/databases/nope/compare?path=a.db").status, 404);
  auto rows = server_->get(base + "/compare/rows?path=a.db&table=t&kind=sideways");
  EXPECT_EQ(rows.status, 400) << rows.body;
  // Both the file and the table are wrong here, and the request must still end in a plain 400.
  EXPECT_EQ(server_->get(base + "/compare/rows?path=notes.db&table=nope&kind=changed").status, 400);

  // The same file on both sides: no differences, said plainly.
  auto same = server_->get(base + "/compare?path=a.db");
  ASSERT_EQ(same.status, 200) << same.body;
  auto s = parse(same).as_object();
  EXPECT_TRUE(s["same"].as_bool());
  EXPECT_EQ(s["note"].as_string(), "both sides are the same file");
  // For one and the same file the list is empty: t is not even reported with zero counts, unlike
  // two different files with equal content.
  EXPECT_TRUE(s["tables"].as_array().empty());
}

}  // namespace
