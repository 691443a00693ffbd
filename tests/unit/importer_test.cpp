/*
 * Follows an import from raw bytes to table rows. Each file is first given to detectDialect, whose
 * result both previewImport and runImport need, and the preview's columns usually become the plan
 * for a new table. The database tests then read the table back with SQL, so they check what was
 * stored and not just the returned counts. Failures are compared by message, since its line number
 * is what leads a user to the bad record.
 */
#include "service/import/importer.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <fstream>

#include "service/sqlite/database.hpp"
#include "temp_dir.hpp"

using namespace tessaly;

namespace {

std::string toGbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  // Twice the input size is ample: a GBK character takes at most two bytes, and a UTF-8 character
  // at least one.
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* o = out.data();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  // iconv lowers outLeft by what it writes, so the difference is the length used. One three-byte
  // character gets a buffer of 6, leaves 4 and is cut to 2.
  out.resize(out.size() - outLeft);
  return out;
}

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// One file with the dialect that must be detected and the preview it must give. The dialect fields
// are checked even for a case that expects an error.
struct DialectCase {
  const char* name;
  std::string bytes;
  char delimiter;
  bool header;
  std::string encoding;
  std::vector<std::string> columns;
  Rows rows;
  std::string error;  // expected error text; rows unused when set
};

class Importer : public ::testing::Test {
 protected:
  // The counter keeps several files of one test apart, and the names carry no extension, so the
  // format has to be found from the content. The temporary stream closes at the end of its
  // statement, so the bytes are on disk before the path is returned; binary mode keeps CRLF as
  // given.
  std::string write(const std::string& bytes) {
    std::string path = dir_.file("in" + std::to_string(++n_));
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  testsupport::TempDir dir_;
  int n_ = 0;
};

TEST_F(Importer, CsvDialects) {
  const std::vector<DialectCase> cases = {
      {"quotes and doubled quotes",
       "a,b\n\"x,1\",\"say \"\"hi\"\"\"\n",
       ',',
       true,
       "utf-8",
       {"a", "b"},
       {{"x,1", "say \"hi\""}},
       ""},
      {"line breaks inside quotes",
       "a,b\n\"one\ntwo\",2\n3,4",
       ',',
       true,
       "utf-8",
       {"a", "b"},
       {{"one\ntwo", "2"}, {"3", "4"}},
       ""},
      {"CRLF and blank lines",
       "a,b\r\n1,2\r\n\r\n3,4\r\n",
       ',',
       true,
       "utf-8",
       {"a", "b"},
       {{"1", "2"}, {"3", "4"}},
       ""},
      {"byte order mark", "\xEF\xBB\xBFname,age\nann,3\n", ',', true, "utf-8", {"name", "age"}, {{"ann", "3"}}, ""},
      {"GBK text", toGbk("姓名,城市\n张三,北京\n"), ',', true, "gbk", {"姓名", "城市"}, {{"张三", "北京"}}, ""},
      {"tabs", "a\tb\n1\t2\n", '\t', true, "utf-8", {"a", "b"}, {{"1", "2"}}, ""},
      {"semicolons, empty fields", "a;b;c\n1;;3\n", ';', true, "utf-8", {"a", "b", "c"}, {{"1", "", "3"}}, ""},
      {"no header", "1,2\n3,4\n", ',', false, "utf-8", {"column1", "column2"}, {{"1", "2"}, {"3", "4"}}, ""},
      {"ragged row left out of the preview", "a,b\n1,2\n3\n", ',', true, "utf-8", {"a", "b"}, {{"1", "2"}}, ""},
      {"unclosed quote", "a,b\n1,2\n\"x,1\n", ',', true, "utf-8", {}, {}, "line 3: a quoted field is never closed"},
      {"text after a closing quote",
       "a,b\n\"x\"y,1\n",
       ',',
       true,
       "utf-8",
       {},
       {},
       "line 2: unexpected character after a closing quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write(c.bytes);
    auto dialect = detectDialect(path);
    ASSERT_TRUE(dialect) << dialect.error().message();
    EXPECT_EQ(dialect->delimiter, c.delimiter);
    EXPECT_EQ(dialect->header, c.header);
    EXPECT_EQ(dialect->encoding, c.encoding);
    auto preview = previewImport(path, *dialect);
    // Detection has already succeeded here: a malformed record is reported by the preview, not by
    // detectDialect.
    if (!c.error.empty()) {
      ASSERT_FALSE(preview);
      EXPECT_EQ(preview.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(preview) << preview.error().message();
    std::vector<std::string> names;
    for (const auto& col : preview->columns) names.push_back(col.name);
    EXPECT_EQ(names, c.columns);
    EXPECT_EQ(preview->rows, c.rows);
  }
}

TEST_F(Importer, JsonArraysAndLines) {
  auto array = write(R"([{"id": 1, "name": "ann", "tags": ["x"]},
    {"id": 2, "name": null, "extra": true}])");
  auto dialect = detectDialect(array);
  ASSERT_TRUE(dialect);
  EXPECT_EQ(dialect->format, "json");
  auto preview = previewImport(array, *dialect);
  ASSERT_TRUE(preview) << preview.error().message();
  ASSERT_EQ(preview->columns.size(), 4u);
  EXPECT_EQ(preview->columns[3].name, "extra");
  EXPECT_EQ(preview->columns[0].type, "INTEGER");
  // Columns are the union of all keys in order of first appearance: id, name, tags, extra. A
  // missing key and a JSON null both become an empty optional, a nested array stays as JSON text,
  // and true becomes 1.
  EXPECT_EQ(preview->rows, (Rows{{"1", "ann", "[\"x\"]", std::nullopt}, {"2", std::nullopt, std::nullopt, "1"}}));

  auto lines = write("{\"a\": 1}\n{\"a\": 2.5}\n{\"a\": oops}\n");
  dialect = detectDialect(lines);
  ASSERT_TRUE(dialect);
  EXPECT_EQ(dialect->format, "ndjson");
  auto bad = previewImport(lines, *dialect);
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix, so the parser's own detail may follow.
  EXPECT_EQ(bad.error().message().rfind("line 3, column 1: not a valid JSON object", 0), 0u) << bad.error().message();
}

// A ragged record is shown with its line, fails the import unless the user
// chose to skip it or (when short) pad it, and is counted either way.
TEST_F(Importer, RaggedRecordsFailSkipOrPad) {
  std::string path = write("a,b,c\n1,2,3\n\"x\ny\",5\n7,8,9\n");
  auto dialect = detectDialect(path);
  ASSERT_TRUE(dialect);
  auto preview = previewImport(path, *dialect);
  ASSERT_TRUE(preview) << preview.error().message();
  ASSERT_EQ(preview->ragged.size(), 1u);
  EXPECT_EQ(preview->ragged[0].line, 3);
  EXPECT_EQ(preview->ragged[0].fields, 2u);
  EXPECT_EQ(preview->ragged[0].text, "x\ny,5");
  EXPECT_EQ(preview->raggedShort, 1);
  EXPECT_EQ(preview->rows, (Rows{{"1", "2", "3"}, {"7", "8", "9"}}));

  auto db = sqlite::Database::open(dir_.file("t.db"));
  ASSERT_TRUE(db);
  struct Case {
    RaggedRows ragged;
    std::string table;
    std::string error;  // "" when the import succeeds
    int64_t rows, skipped, padded;
    std::string content;
  };
  // All three cases write to one database, hence a table name each. Of three records, Skip stores
  // 2 and counts 1 skipped, while Pad stores all 3 and counts the padded one among them.
  for (const auto& c : std::vector<Case>{
           {RaggedRows::Fail, "f", "line 3: expected 3 fields, found 2", 0, 0, 0, ""},
           {RaggedRows::Skip, "s", "", 2, 1, 0, "1,2,3 7,8,9"},
           {RaggedRows::Pad, "p", "", 3, 0, 1, "1,2,3 x\ny,5,NULL 7,8,9"},
       }) {
    SCOPED_TRACE(c.table);
    ImportDialect chosen = *dialect;
    chosen.ragged = c.ragged;
    ImportPlan plan{c.table, true, preview->columns, {}};
    auto counts = runImport(**db, path, chosen, plan, nullptr, nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(counts);
      EXPECT_EQ(counts.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->rows, c.rows);
    EXPECT_EQ(counts->skipped, c.skipped);
    EXPECT_EQ(counts->padded, c.padded);
    // ifnull is needed because joining NULL with || gives NULL, and group_concat would then leave
    // out the padded row unnoticed.
    auto rows = (*db)->query("SELECT group_concat(a || ',' || b || ',' || ifnull(c, 'NULL'), ' ') FROM " + c.table);
    ASSERT_TRUE(rows && *rows->next());
    EXPECT_EQ(rows->stmt().columnText(0), c.content);
  }
  // A long record cannot be padded.
  std::string longer = write("a,b\n1,2\n3,4,5\n");
  auto longDialect = detectDialect(longer);
  ASSERT_TRUE(longDialect);
  // Pad only adds missing fields. The record 3,4,5 has one too many, so it fails just as it would
  // under Fail.
  longDialect->ragged = RaggedRows::Pad;
  auto failed = runImport(**db, longer, *longDialect, ImportPlan{"l", true, {{"a", "TEXT"}, {"b", "TEXT"}}, {}},
                          nullptr, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "line 3: expected 2 fields, found 3");
}

TEST_F(Importer, TypeInference) {
  struct Case {
    std::vector<std::string_view> values;
    const char* type;
  };
  // The narrowest type that fits all non-empty values wins, and a column with nothing but empty
  // values is TEXT. 9223372036854775808 is one above the largest 64-bit integer, so it falls to
  // REAL. A single 007 makes the column TEXT, but 0 and 0.5 are not taken for codes.
  for (const auto& c : std::vector<Case>{
           {{"1", "-2", "", "+3"}, "INTEGER"},
           {{"1", "2.5", "1e3"}, "REAL"},
           {{"007", "8"}, "TEXT"},  // leading zeros: codes, not numbers
           {{"9223372036854775808"}, "REAL"},
           {{"", ""}, "TEXT"},
           {{"1", "x"}, "TEXT"},
           {{"nan", "inf"}, "TEXT"},
           {{"0", "0.5"}, "REAL"},
       }) {
    EXPECT_EQ(inferType(c.values), c.type) << c.values.size();
  }
}

TEST_F(Importer, AllOrNothingOnAFailureAtRow500000) {
  std::string csv = "k,v\n";
  for (int i = 1; i <= 600'000; ++i) csv += std::to_string(i == 500'000 ? 7 : i) + ",row" + std::to_string(i) + "\n";
  std::string path = write(csv);
  auto db = sqlite::Database::open(dir_.file("t.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->exec("CREATE TABLE t(k INTEGER UNIQUE, v TEXT)"));
  // The key -1 lies outside the imported range, so this row can only vanish if the rollback takes
  // too much.
  ASSERT_TRUE((*db)->exec("INSERT INTO t VALUES (-1, 'kept')"));
  auto dialect = detectDialect(path);
  ASSERT_TRUE(dialect);

  // For an existing table the columns stay empty and the mapping pairs a field's index in the file
  // with a table column.
  ImportPlan existing{"t", false, {}, {{0, "k"}, {1, "v"}}};
  int64_t reported = 0;
  auto result = runImport(**db, path, *dialect, existing, [&](const ImportProgress& p) { reported = p.rows; }, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "line 500001: UNIQUE constraint failed: t.k");
  // Progress had reached 450000 rows before the failure, so the count of 1 below shows that rows
  // already inserted were undone.
  EXPECT_EQ(reported, 450'000);
  {
    auto count = (*db)->query("SELECT count(*) FROM t");
    ASSERT_TRUE(count && *count->next());
    EXPECT_EQ(count->stmt().columnInt(0), 1);
  }

  ImportPlan created{"fresh", true, {{"k", "INTEGER UNIQUE"}, {"v", "TEXT"}}, {}};
  ASSERT_FALSE(runImport(**db, path, *dialect, created, nullptr, nullptr));
  // Looks for the table itself, since undoing only the rows would leave an empty table behind.
  auto tables = (*db)->query("SELECT count(*) FROM sqlite_schema WHERE name = 'fresh'");
  ASSERT_TRUE(tables && *tables->next());
  EXPECT_EQ(tables->stmt().columnInt(0), 0);
}

TEST_F(Importer, NewTableTakesInferredTypesAndEmptyNumbersAsNull) {
  std::string path = write("id,score,note\n1,2.5,\n2,,x\n");
  auto db = sqlite::Database::open(dir_.file("t.db"));
  ASSERT_TRUE(db);
  auto dialect = detectDialect(path);
  auto preview = previewImport(path, *dialect);
  ASSERT_TRUE(preview);
  ImportPlan plan{"new table", true, preview->columns, {}};
  auto rows = runImport(**db, path, *dialect, plan, nullptr, nullptr);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->rows, 2);
  // typeof and quote tell NULL from an empty string. The same empty field becomes NULL in the REAL
  // column score but '' in the TEXT column note.
  auto check = (*db)->query(
      "SELECT group_concat(typeof(id) || ':' || typeof(score) || ':' || quote(note), ' ') FROM \"new table\"");
  ASSERT_TRUE(check && *check->next());
  EXPECT_EQ(check->stmt().columnText(0), "integer:real:'' integer:null:'x'");
  ImportPlan badType{"other", true, {{"a", "TEXT); DROP TABLE x; --"}}, {}};
  EXPECT_FALSE(runImport(**db, path, *dialect, badType, nullptr, nullptr));
}

}  // namespace

// The preview counts the values a numeric column would keep as text.
TEST_F(Importer, PreviewCountsValuesThatAreNoNumbers) {
  // Only " notanumber " and abc count for price: 007 and the padded 7 pass as numbers here,
  // although inferType treats 007 as text, and the empty value is not counted. The first offender
  // is kept with its spaces. The code column holds no number at all, so all 7 values count.
  std::string path = write("price,code\n1.5,a\n007,b\n notanumber ,c\n 7 ,d\n,e\n1e3,f\nabc,g\n");
  auto dialect = detectDialect(path);
  ASSERT_TRUE(dialect);
  auto preview = previewImport(path, *dialect);
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->columns.size(), 2u);
  EXPECT_EQ(preview->columns[0].notNumbers, 2);
  EXPECT_EQ(preview->columns[0].firstNotNumber, " notanumber ");
  EXPECT_EQ(preview->columns[1].notNumbers, 7);
}
