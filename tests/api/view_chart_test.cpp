// The table-view chart endpoint through the real binary, against the same
// GROUP BY run by the sqlite3 shell.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>

#include "harness.hpp"

using namespace apitest;

namespace {

// Equal JSON, numbers compared as numbers: the shell writes 5.0 and long
// fractions to 15 digits, the server the shortest form that reads back.
bool sameChartJson(const boost::json::value& a, const boost::json::value& b) {
  // Numbers come first because 5 and 5.0 have different kinds in Boost.JSON and would fail the
  // kind check below. The tolerance is relative for large values and never less than 1e-9, so
  // values near zero compare too.
  if (a.is_number() && b.is_number()) {
    double x = a.to_number<double>(), y = b.to_number<double>();
    return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(x));
  }
  if (a.kind() != b.kind()) return false;
  // Arrays are compared element by element, in order, so that the tolerance reaches the numbers
  // nested inside them.
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!sameChartJson(p[i], q[i])) return false;
    }
    return true;
  }
  // What remains, such as strings, booleans and nulls, must be equal exactly.
  return a == b;
}

// Gives each test its own server and a sales table of 1,500 rows. The expected groups are computed
// by the shell from the same file, so both sides read the same data.
class ViewChart : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    file_ = server_->dataDir() + "/test-user/chart.db";
    // Every value follows from i. Row 14 is region r4, product p2, day 2026-01-15, qty 14 and
    // price 17.5; row 13 has no region. That makes six groups by region, counting NULL as one, and
    // 40 days.
    makeDatabase(file_, R"sql(
      CREATE TABLE sales(id INTEGER PRIMARY KEY, region TEXT, product TEXT, day DATE, qty INTEGER, price REAL);
      WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1500)
        INSERT INTO sales SELECT i,
          CASE WHEN i % 13 = 0 THEN NULL ELSE 'r' || (i % 5) END,
          'p' || (i % 3),
          date('2026-01-01', '+' || (i % 40) || ' days'),
          i % 17,
          (i % 23) * 1.25 FROM c;
    )sql");
    auto open = server_->request("POST", "/api/databases/open", "{\"path\":\"chart.db\"}");
    std::string id = dbIdOf(open);
    ASSERT_FALSE(id.empty()) << open.body;
    // The path stops before the table name, so a test can also ask for a table that does not
    // exist.
    base_ = "/api/databases/" + id + "/tables/";
  }

  // The groups as the shell computes them: `select` lists the grouping
  // columns then the aggregates, one array per group.
  boost::json::value expected(const std::string& select, const std::string& groups, const std::string& where) {
    // Each group is built as a JSON array in the inner query. The outer json() call makes it nest
    // as an array; without it the text would be added as a quoted string. Groups are ordered by
    // the grouping columns, and the comparison depends on that order.
    std::string sql = "SELECT json_group_array(json(g)) FROM (SELECT json_array(" + select + ") AS g FROM sales" +
                      where + " GROUP BY " + groups + " ORDER BY " + groups + ");";
    return boost::json::parse(sqliteQuery(file_, sql));
  }

  std::unique_ptr<Server> server_;
  std::string file_, base_;
};

}  // namespace

TEST_F(ViewChart, GroupsEqualTheSqlAggregateUnderTheListingsFilters) {
  // Each query stands beside the SQL it must equal. With y=region the NULL group counts 0, while
  // count(*) gives it 115 rows. "q=r2" searches the whole row, but only region can hold that text,
  // so the SQL names just this column. The last filter matches nothing and expects an empty list.
  struct Case {
    std::string query;  // after "chart?"
    std::string select, groups, where;
  } cases[] = {
      {"x=region", "region, count(*)", "region", ""},
      {"x=region&agg=count&y=region", "region, count(region)", "region", ""},
      {"x=region&agg=sum&y=qty&f.product=%3Dp1", "region, sum(qty)", "region", " WHERE product = 'p1'"},
      {"x=day&agg=avg&y=qty&y=price&q=r2", "day, avg(qty), avg(price)", "day", " WHERE region LIKE '%r2%'"},
      {"x=region&series=product&agg=max&y=price&f.qty=%3E5", "region, product, max(price)", "region, product",
       " WHERE qty > 5"},
      {"x=product&agg=min&y=price&filters=" +
           std::string("%5B%7B%22column%22%3A%22region%22%2C%22operator%22%3A%22eq%22%2C%22value%22%3A%22r3%22%7D%5D"),
       "product, min(price)", "product", " WHERE region = 'r3'"},
      {"x=region&f.region=nothing", "region, count(*)", "region", " WHERE region LIKE '%nothing%'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = server_->get(base_ + "sales/chart?" + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    auto body = boost::json::parse(res.body).as_object();
    EXPECT_TRUE(sameChartJson(body.at("groups"), expected(c.select, c.groups, c.where))) << res.body;
    // None of these queries makes more groups than the cap allows, so the answer has to be
    // complete.
    EXPECT_EQ(body.at("truncated"), false);
  }
}

// The groups with the most rows stay; the rest are one "others" group whose
// values are the aggregate over their rows, so nothing is left uncounted.
TEST_F(ViewChart, FoldsGroupsPastTheCapIntoOthers) {
  struct Case {
    std::string query;  // after "chart?"
    size_t groups;      // kept
    // How many distinct values of x and of series went into "others". For x=id that is 1,500 ids
    // less the 999 kept, so 501.
    int64_t xFolded, seriesFolded;
    std::string kept;   // the shell's SQL for the kept x values, in their order of x
    std::string total;  // the shell's SQL for the first value summed over every row
  } cases[] = {
      // Equal counts: ties go by x.
      {"x=id", 999, 501, 0, "SELECT id FROM sales WHERE id <= 999", "SELECT count(*) FROM sales"},
      // A sum keeps the largest sums.
      {"x=id&agg=sum&y=qty", 999, 501, 0,
       "SELECT id FROM (SELECT id FROM sales GROUP BY id ORDER BY sum(qty) DESC, id LIMIT 999) ORDER BY id",
       "SELECT sum(qty) FROM sales"},
      // Three series: 1000 / 3 columns, less the "others" column of x.
      {"x=id&series=product", 332, 1168, 0, "SELECT id FROM sales WHERE id <= 332", "SELECT count(*) FROM sales"},
      // A series of 1500 values keeps 20 (ids 1 … 20, one row each); all six regions stay.
      {"x=region&series=id", 20, 0, 1480, "", "SELECT count(*) FROM sales"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = server_->get(base_ + "sales/chart?" + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    auto body = boost::json::parse(res.body).as_object();
    EXPECT_EQ(body.at("truncated"), false);
    const auto& groups = body.at("groups").as_array();
    EXPECT_EQ(groups.size(), c.groups);
    const auto& others = body.at("others").as_object();
    EXPECT_EQ(others.at("groups").as_int64(), c.xFolded);
    EXPECT_EQ(others.at("series").as_int64(), c.seriesFolded);
    // Every id is one row: a folded id is a folded row.
    EXPECT_EQ(others.at("rows").as_int64(), c.xFolded + c.seriesFolded);
    bool hasSeries = c.query.find("series=") != std::string::npos;
    // With regions on x and ids as series the groups are pairs, so no list of kept x values is
    // compared; the counts and the sum still are.
    if (!c.kept.empty()) {
      std::string ids;
      // Written one per line, as the shell prints its rows, so the two texts can be compared
      // directly and the order counts too.
      for (const auto& g : groups) ids += std::to_string(g.as_array()[0].as_int64()) + "\n";
      EXPECT_EQ(ids, sqliteQuery(file_, c.kept + ";"));
    }
    double sum = 0;
    // A group is [x, value] without a series and [x, series, value] with one, so the position of
    // the first value depends on the query.
    for (const auto& g : groups) sum += g.as_array()[hasSeries ? 2 : 1].to_number<double>();
    // Adding the folded cells to the kept groups must give the total over the whole table: for
    // x=id, 999 + 501 = 1500. A row that was dropped or counted twice would show here.
    for (const auto& cell : others.at("cells").as_array()) {
      const auto& o = cell.as_object();
      // A cell names the values it keeps and leaves out the folded ones.
      EXPECT_EQ(o.contains("x"), c.xFolded == 0) << cell;
      EXPECT_EQ(o.contains("series"), hasSeries && c.seriesFolded == 0) << cell;
      sum += o.at("values").as_array()[0].to_number<double>();
    }
    EXPECT_DOUBLE_EQ(sum, std::stod(sqliteQuery(file_, c.total + ";")));
  }
}

namespace {

// A histogram over a table made here: 200,000 rows holding 1 … 2000 a hundred
// times each, a few NULLs and a few texts.
class ViewHistogram : public ::testing::Test {
 protected:
  // Runs once for the whole suite, since filling 200,000 rows for each test would be slow. The
  // tests share this server and file, so they may only read; an edit in one would change the
  // counts in the others.
  static void SetUpTestSuite() {
    server_ = new Server();
    file_ = server_->dataDir() + "/test-user/bins.db";
    // 7919 shares no factor with 2000, so v takes every value from 1 to 2000 once in each 2,000
    // rows. d covers 500 days and at covers 50 hours. The last two rows of m add a NULL and a text
    // that an INTEGER column keeps as text. In edge, 9e999 is too large for a double and is stored
    // as infinity.
    makeDatabase(file_, R"sql(
      CREATE TABLE m(id INTEGER PRIMARY KEY, v INTEGER, r REAL, t TEXT, d DATE, at TEXT, city TEXT, blank TEXT);
      WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200000)
        INSERT INTO m SELECT i, (i * 7919) % 2000 + 1, (i % 1000) / 40.0,
          CASE WHEN i % 10 = 0 THEN 'n/a' ELSE i % 50 END,
          date('2024-11-20', '+' || (i % 500) || ' days'),
          datetime('2026-03-14 00:00:00', '+' || (i % 50) || ' hours', '+' || (i % 60) || ' minutes'),
          'c' || (i % 7), NULL FROM c;
      INSERT INTO m(id, v) VALUES (200001, NULL), (200002, 'seven');
      CREATE TABLE edge(n INTEGER, r REAL);
      INSERT INTO edge VALUES (-9223372036854775808, -1e308), (9223372036854775807, 1e308), (0, 9e999), (1, -9e999);
    )sql");
    auto open = server_->request("POST", "/api/databases/open", "{\"path\":\"bins.db\"}");
    // Ends in "&", so each test appends its parameters directly, beginning with x.
    base_ = "/api/databases/" + dbIdOf(open) + "/tables/m/chart?kind=histogram&";
  }
  // The server is held by a plain static pointer, so it has to be deleted here; it must live until
  // the last test of the suite is done.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A function that returns a value cannot use a fatal assertion, so a failed request is recorded
  // and gives an empty object. A later at() on that object throws and ends the test.
  static boost::json::object histogram(const std::string& query) {
    auto res = server_->get(base_ + query);
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return {};
    return boost::json::parse(res.body).as_object();
  }
  // A bin is [start, end, count], so the third element is the one to add up.
  static int64_t binned(const boost::json::object& body) {
    int64_t n = 0;
    for (const auto& bin : body.at("groups").as_array()) n += bin.as_array()[2].as_int64();
    return n;
  }

  static inline Server* server_ = nullptr;
  static inline std::string file_, base_;
};

}  // namespace

TEST_F(ViewHistogram, CountsEveryRowInNiceBins) {
  auto body = histogram("x=v");
  EXPECT_EQ(body.at("kind"), "histogram");
  const auto& bins = body.at("bins").as_object();
  EXPECT_EQ(bins.at("type"), "number");
  EXPECT_EQ(bins.at("integers"), true);
  // Every row is accounted for: 200,000 binned, one NULL and one text that is no number make
  // 200,002.
  EXPECT_EQ(bins.at("rows").as_int64(), 200002);
  EXPECT_EQ(bins.at("nulls").as_int64(), 1);
  EXPECT_EQ(bins.at("skipped").as_int64(), 1);
  EXPECT_EQ(binned(body), 200000);
  // Sturges' 19 bins over 1 … 2000, rounded to widths of 100 from 0.
  const auto& groups = body.at("groups").as_array();
  // A bin includes its start but not its end. The first holds 1 to 99 a hundred times each, so
  // 9,900 rows, and the value 2000 falls into a 21st bin of its own with 100 rows.
  ASSERT_EQ(groups.size(), 21U);
  EXPECT_EQ(bins.at("width").to_number<double>(), 100);
  EXPECT_EQ(groups[0], boost::json::parse("[0,100,9900]"));
  EXPECT_EQ(groups[20], boost::json::parse("[2000,2100,100]"));
  // The same buckets as the shell's GROUP BY.
  std::string shell = sqliteQuery(
      file_,
      "SELECT json_group_array(json_array(b * 100, b * 100 + 100, n)) FROM (SELECT v / 100 AS b, count(*) AS n "
      "FROM m WHERE typeof(v) = 'integer' GROUP BY b);");
  // Integer division puts v into the same buckets: 1999 / 100 is 19 and 2000 / 100 is 20. The
  // typeof condition leaves out the NULL and the text, as the server does.
  EXPECT_EQ(body.at("groups"), boost::json::parse(shell));
}

TEST_F(ViewHistogram, HonoursTheFiltersAndTheAskedBins) {
  // The number of bins asked for is a target: with 4, widths of 500 from 0 end at 2000, and the
  // value 2000 itself opens a fifth. The search for c3 matches the rows with i % 7 = 3, which are
  // 28,572 of the 200,000. A filter that leaves no rows gives no bins.
  struct Case {
    std::string query;
    int64_t binned;
    size_t bins;
  } cases[] = {
      {"x=v&f.v=%3E1000", 100000, 21}, {"x=v&q=c3", 28572, 21}, {"x=v&bins=4", 200000, 5},
      {"x=v&bins=200", 200000, 201},   {"x=r", 200000, 25},     {"x=v&f.city=%3Dnone", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto body = histogram(c.query);
    EXPECT_EQ(binned(body), c.binned);
    EXPECT_EQ(body.at("groups").as_array().size(), c.bins) << body.at("groups");
  }
  // Reals: the largest value (24.975) is in the last bin, which ends after it.
  auto reals = histogram("x=r");
  const auto& last = reals.at("groups").as_array().back().as_array();
  EXPECT_GE(last[1].to_number<double>(), 24.975);
  EXPECT_LE(last[0].to_number<double>(), 24.975);
  EXPECT_EQ(reals.at("bins").at("integers"), false);
}

TEST_F(ViewHistogram, BinsDatesByAUnitThatFitsTheirSpan) {
  // The unit grows with the span: 50 hours are binned by hour, 41 days by day and 500 days by
  // month, unless the query names a unit. From 2024-11-20 the 500 days end on 2026-04-03, which
  // touches 18 months and 3 years. first is the label of the earliest bin.
  struct Case {
    std::string query, unit, first, shell;  // shell: the bins' keys and counts
    size_t bins;
  } cases[] = {
      {"x=d", "month", "2024-11",
       "SELECT json_group_array(json_array(k, n)) FROM (SELECT strftime('%Y-%m', d) AS k, count(*) AS n FROM m "
       "WHERE d IS NOT NULL GROUP BY k)",
       18},
      {"x=d&unit=year", "year", "2024",
       "SELECT json_group_array(json_array(k, n)) FROM (SELECT strftime('%Y', d) AS k, count(*) AS n FROM m "
       "WHERE d IS NOT NULL GROUP BY k)",
       3},
      {"x=at", "hour", "2026-03-14 00:00",
       "SELECT json_group_array(json_array(k, n)) FROM (SELECT strftime('%Y-%m-%d %H:00', at) AS k, count(*) AS n "
       "FROM m WHERE at IS NOT NULL GROUP BY k)",
       50},
      {"x=d&f.d=%3C2024-12-31", "day", "2024-11-20",
       "SELECT json_group_array(json_array(k, n)) FROM (SELECT d AS k, count(*) AS n FROM m WHERE d < '2024-12-31' "
       "GROUP BY k)",
       41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto body = histogram(c.query);
    EXPECT_EQ(body.at("bins").at("type"), "date");
    EXPECT_EQ(body.at("bins").at("unit"), c.unit.c_str());
    const auto& groups = body.at("groups").as_array();
    ASSERT_EQ(groups.size(), c.bins);
    EXPECT_EQ(groups[0].as_array()[0], c.first.c_str());
    // The shell's GROUP BY cannot produce a group without rows, so empty bins are left out before
    // comparing. The size check above still counts them.
    boost::json::array keyed;
    for (const auto& g : groups) {
      if (g.as_array()[2].as_int64() > 0) keyed.push_back(boost::json::array{g.as_array()[0], g.as_array()[2]});
    }
    EXPECT_EQ(boost::json::value(keyed), boost::json::parse(sqliteQuery(file_, c.shell + ";")));
  }
}

// The smallest integer, the largest doubles and infinities: binned or skipped, never a failure.
TEST_F(ViewHistogram, BinsTheExtremesOfEveryNumber) {
  // Exchanges only the table in the shared path; the kind=histogram parameter stays.
  std::string edge = base_;
  edge.replace(edge.find("/m/"), 3, "/edge/");
  // In n the distance from the smallest to the largest value does not fit in 64 signed bits. In r
  // the span from -1e308 to 1e308 is 2e308, more than the largest double, and the two infinities
  // have no bin and are skipped.
  struct Case {
    std::string column;
    int64_t binned, skipped;
  } cases[] = {{"n", 4, 0}, {"r", 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto res = server_->get(edge + "x=" + c.column);
    ASSERT_EQ(res.status, 200) << res.body;
    auto body = boost::json::parse(res.body).as_object();
    EXPECT_EQ(binned(body), c.binned);
    EXPECT_EQ(body.at("bins").at("skipped").as_int64(), c.skipped);
  }
}

TEST_F(ViewHistogram, SaysWhyItCannotBin) {
  // words is a part of the message, enough to show that the refusal names the right cause. Asked
  // bins may run from 1 to 200: 0 and 201 are refused here, while 200 is accepted in an earlier
  // test. Hourly bins over 500 days would be nearly 12,000, hence the advice to choose a larger
  // unit.
  struct Case {
    std::string query;
    int status;
    std::string code, words;
  } cases[] = {
      {"x=city", 400, "CHART_NOT_NUMERIC", "A histogram needs a numeric or date column: 'city' holds text"},
      // A column of text affinity keeps numbers as text.
      {"x=t", 400, "CHART_NOT_NUMERIC", "'t' holds text"},
      {"x=v&series=city", 400, "INVALID_CHART", "no series"},
      {"x=v&bins=0", 400, "INVALID_CHART", "bins"},
      {"x=v&bins=201", 400, "INVALID_CHART", "bins"},
      {"x=v&bins=ten", 400, "INVALID_CHART", "bins"},
      {"x=d&unit=week", 400, "INVALID_CHART", "Unknown unit"},
      {"x=d&unit=hour", 400, "CHART_TOO_MANY_BINS", "choose a larger unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = server_->get(base_ + c.query);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << res.body;
    EXPECT_NE(res.body.find(c.words), std::string::npos) << res.body;
  }
  // Nothing to bin is no refusal: the counts tell the client what to say.
  auto nulls = histogram("x=blank");
  EXPECT_EQ(nulls.at("groups").as_array().size(), 0U);
  EXPECT_EQ(nulls.at("bins").at("nulls"), nulls.at("bins").at("rows"));
  // No id is below 0, so rows is 0. That lets a client tell "nothing matched" from "only NULLs".
  auto none = histogram("x=v&f.id=%3C0");
  EXPECT_EQ(none.at("bins").at("rows"), 0);
}

TEST_F(ViewChart, RefusesWhatItCannotGroup) {
  // Each path is wrong in one way: no x, an unknown column, aggregate or kind, a sum without a y,
  // or the same y twice. Two codes differ by one letter: INVALID_FILTER is for a single column's
  // filter, here "/(/" with an unclosed group, and INVALID_FILTERS for a filters parameter that is
  // not the expected JSON.
  struct Case {
    std::string path;
    int status;
    std::string code;
  } cases[] = {
      {"sales/chart?agg=count", 400, "INVALID_CHART"},
      {"sales/chart?x=nope", 400, "INVALID_CHART"},
      {"sales/chart?x=region&series=nope", 400, "INVALID_CHART"},
      {"sales/chart?x=region&agg=median&y=qty", 400, "INVALID_CHART"},
      {"sales/chart?x=region&agg=sum", 400, "INVALID_CHART"},
      {"sales/chart?x=region&agg=sum&y=qty&y=qty", 400, "INVALID_CHART"},
      {"sales/chart?x=region&kind=pie", 400, "INVALID_CHART"},
      {"sales/chart?x=region&f.qty=%2F(%2F", 400, "INVALID_FILTER"},
      {"sales/chart?x=region&filters=nope", 400, "INVALID_FILTERS"},
      {"missing/chart?x=region", 404, "NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = server_->get(base_ + c.path);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << res.body;
  }
}

// The outline with its keys, as the schema diagram reads it.
TEST(SchemaOutlineKeys, GivesPrimaryAndForeignKeysOnlyWhenAsked) {
  Server server;
  // The key of a names y before x, against the order of its columns, so a result sorted by column
  // would be noticed. The foreign key of b pairs ay with y and ax with x.
  makeDatabase(server.dataDir() + "/test-user/keys.db", R"sql(
    CREATE TABLE a(x INTEGER, y TEXT, PRIMARY KEY (y, x));
    CREATE TABLE b(id INTEGER PRIMARY KEY, ax INTEGER, ay TEXT, FOREIGN KEY (ay, ax) REFERENCES a(y, x));
    CREATE VIEW v AS SELECT id FROM b;
  )sql");
  std::string id = dbIdOf(server.request("POST", "/api/databases/open", "{\"path\":\"keys.db\"}"));
  ASSERT_FALSE(id.empty());
  auto plain = server.get("/api/databases/" + id + "/schema/outline");
  // Without the parameter the field is absent altogether, not just empty.
  EXPECT_EQ(plain.body.find("foreignKeys"), std::string::npos) << plain.body;
  // Keys keep their declared order: a gives ["y","x"], and the columns of the foreign key line up
  // with refColumns by position. Table a has one index, which SQLite makes for its composite key;
  // b has none, because an INTEGER PRIMARY KEY is the rowid itself. The view gets empty lists.
  auto keyed = server.get("/api/databases/" + id + "/schema/outline?keys=true");
  ASSERT_EQ(keyed.status, 200) << keyed.body;
  // In the order of tables/meta.
  EXPECT_EQ(keyed.body,
            "[{\"name\":\"v\",\"type\":\"view\",\"columns\":[\"id\"],\"indexes\":0,\"triggers\":0,"
            "\"primaryKey\":[],\"foreignKeys\":[]},"
            "{\"name\":\"b\",\"type\":\"table\",\"columns\":[\"id\",\"ax\",\"ay\"],\"indexes\":0,\"triggers\":0,"
            "\"primaryKey\":[\"id\"],\"foreignKeys\":[{\"table\":\"b\",\"columns\":[\"ay\",\"ax\"],\"refTable\":\"a\","
            "\"refColumns\":[\"y\",\"x\"]}]},"
            "{\"name\":\"a\",\"type\":\"table\",\"columns\":[\"x\",\"y\"],\"indexes\":1,\"triggers\":0,"
            "\"primaryKey\":[\"y\",\"x\"],\"foreignKeys\":[]}]\n");
}
