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
  if (a.is_number() && b.is_number()) {
    double x = a.to_number<double>(), y = b.to_number<double>();
    return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(x));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!sameChartJson(p[i], q[i])) return false;
    }
    return true;
  }
  return a == b;
}

class ViewChart : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    file_ = server_->dataDir() + "/test-user/chart.db";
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
    base_ = "/api/databases/" + id + "/tables/";
  }

  // The groups as the shell computes them: `select` lists the grouping
  // columns then the aggregates, one array per group.
  boost::json::value expected(const std::string& select, const std::string& groups, const std::string& where) {
    std::string sql = "SELECT json_group_array(json(g)) FROM (SELECT json_array(" + select + ") AS g FROM sales" +
                      where + " GROUP BY " + groups + " ORDER BY " + groups + ");";
    return boost::json::parse(sqliteQuery(file_, sql));
  }

  std::unique_ptr<Server> server_;
  std::string file_, base_;
};

}  // namespace

TEST_F(ViewChart, GroupsEqualTheSqlAggregateUnderTheListingsFilters) {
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
    EXPECT_EQ(body.at("truncated"), false);
  }
}

TEST_F(ViewChart, CutsOffPastTheGroupCapInTheOrderOfX) {
  auto res = server_->get(base_ + "sales/chart?x=id&agg=sum&y=qty");
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = boost::json::parse(res.body).as_object();
  const auto& groups = body.at("groups").as_array();
  ASSERT_EQ(groups.size(), 1000U);
  EXPECT_EQ(groups.back().as_array()[0], 1000);
  EXPECT_EQ(body.at("truncated"), true);
  EXPECT_EQ(body.at("series"), nullptr);
}

TEST_F(ViewChart, RefusesWhatItCannotGroup) {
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
  makeDatabase(server.dataDir() + "/test-user/keys.db", R"sql(
    CREATE TABLE a(x INTEGER, y TEXT, PRIMARY KEY (y, x));
    CREATE TABLE b(id INTEGER PRIMARY KEY, ax INTEGER, ay TEXT, FOREIGN KEY (ay, ax) REFERENCES a(y, x));
    CREATE VIEW v AS SELECT id FROM b;
  )sql");
  std::string id = dbIdOf(server.request("POST", "/api/databases/open", "{\"path\":\"keys.db\"}"));
  ASSERT_FALSE(id.empty());
  auto plain = server.get("/api/databases/" + id + "/schema/outline");
  EXPECT_EQ(plain.body.find("foreignKeys"), std::string::npos) << plain.body;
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
