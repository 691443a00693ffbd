// The listing's typed filter fields ("f.<column>", "q") through the real binary.
#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"
#include "util/text.hpp"

using namespace apitest;

namespace {

class FieldFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    makeDatabase(server_->dataDir() + "/test-user/f.db", R"sql(
      CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, price REAL, qty TEXT, code, n INT);
      INSERT INTO items VALUES
        (1, 'apple', 2.5, '10', 'A-1', 5),
        (2, 'Banana', 10, '9', 'B-2', NULL),
        (3, '=5', NULL, 'many', NULL, 7),
        (4, 'grape~fruit', 100, '100', 'c-3', 0),
        (5, NULL, 0.5, NULL, 'IS NULL', 12),
        (6, 'a%_b', -3, ' 2.5 ', x'00ff', 5);
      CREATE TABLE nums(v INTEGER);
      INSERT INTO nums VALUES (1);
    )sql");
    auto open = server_->request("POST", "/api/databases/open", "{\"path\":\"f.db\"}");
    std::string id = dbIdOf(open);
    ASSERT_FALSE(id.empty()) << open.body;
    base_ = "/api/databases/" + id;
  }

  Response rows(const std::string& table, const std::string& query) {
    return server_->get(base_ + "/tables/" + table + "/rows?sortBy=id&pageSize=100&" + query);
  }

  // The ids of the matching rows in order, or the answer when it is no listing.
  std::string ids(const std::string& query, const std::string& table = "items") {
    auto res = rows(table, query);
    if (res.status != 200) return std::to_string(res.status) + " " + res.body;
    std::string out;
    std::regex id("\"id\":(\\d+)");
    for (auto it = std::sregex_iterator(res.body.begin(), res.body.end(), id); it != std::sregex_iterator(); ++it) {
      out += (out.empty() ? "" : ",") + (*it)[1].str();
    }
    std::smatch total;
    std::regex_search(res.body, total, std::regex("\"total\":(\\d+)"));
    EXPECT_EQ(total[1].str(), std::to_string(out.empty() ? 0 : std::count(out.begin(), out.end(), ',') + 1)) << query;
    return out;
  }

  std::unique_ptr<Server> server_;
  std::string base_;
};

std::string field(const std::string& column, const std::string& text) {
  return "f." + tessaly::percentEncode(column) + "=" + tessaly::percentEncode(text);
}

}  // namespace

TEST_F(FieldFilters, EachFormMatchesTheRowsItSays) {
  struct Case {
    std::string query, want;
  } cases[] = {
      {field("name", "an"), "2"},          // contains, any case
      {field("name", "  an  "), "2"},      // blanks around are not part of it
      {field("name", "%_"), "6"},          // LIKE wildcards are plain text
      {field("name", ""), "1,2,3,4,5,6"},  // an empty field filters nothing
      {field("name", "=apple"), "1"},
      {field("name", "=Apple"), ""},          // equals is exact
      {field("name", "=5"), ""},              // a number: no name equals 5
      {field("name", "\\=5"), "3"},           // looks like an operator: escaped, searched as text
      {field("name", "="), ""},               // equals the empty text
      {field("name", ">"), ""},               // a lone operator is text to look for
      {field("name", "<>apple"), "2,3,4,6"},  // differs; NULL is never "different"
      {field("price", ">2.5"), "2,4"},
      {field("price", ">=2.5"), "1,2,4"},
      {field("price", "<0"), "6"},
      {field("price", "<= 0.5"), "5,6"},
      {field("price", "=10"), "2"},
      {field("price", "<>10"), "1,4,5,6"},
      {field("qty", ">9"), "1,4"},   // numbers stored as text compare as numbers
      {field("qty", "<10"), "2,6"},  // " 2.5 " counts, "many" does not
      {field("qty", "=10"), "1"},
      {field("price", "0~10"), "1,2,5"},  // between, both ends included
      {field("price", "10 ~ 0"), ""},
      {field("qty", "2~9"), "2,6"},
      {field("name", "a~b"), "1,6"},   // text bounds compare as text
      {field("name", "grape~"), "4"},  // one-sided: plain text
      {field("price", "IS NULL"), "3"},
      {field("price", "is  not  null"), "1,2,4,5,6"},
      {field("code", "IS NULL"), "3"},  // the text "IS NULL" is not NULL
      {field("code", "\\IS NULL"), "5"},
      {field("name", "/^[ab]/"), "1,6"},
      {field("name", "/^[ab]/i"), "1,2,6"},
      {field("code", "/^[A-C]-[0-9]$/"), "1,2"},
      {field("n", "/^1/"), "5"},  // numbers are matched by their text
      {field("name", "/"), ""},   // a lone slash is text
      {field("name", "n") + "&" + field("price", ">5"), "2"},
      {field("name", "a") + "&filters=" + tessaly::percentEncode(R"([{"column":"id","operator":"neq","value":"1"}])"),
       "2,4,6"},
      {"q=an", "2,3"},                                // name and qty ("many")
      {"q=" + tessaly::percentEncode("-"), "1,2,4"},  // text columns and untyped ones ("code")
      {"q=" + tessaly::percentEncode("2.5"), "6"},    // a REAL column is not searched; qty " 2.5 " is text
      {"q=zzz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(c.query), c.want);
  }
  // A table without a text column has nothing to search.
  auto none = server_->get(base_ + "/tables/nums/rows?q=1");
  EXPECT_NE(none.body.find("\"total\":0"), std::string::npos) << none.body;
}

TEST_F(FieldFilters, BadFieldsAnswer400WithACode) {
  auto bad = rows("items", field("name", "/a(/"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("\"error\":\"invalid regular expression: "), std::string::npos) << bad.body;
  EXPECT_NE(bad.body.find("\"code\":\"INVALID_FILTER\""), std::string::npos) << bad.body;
  auto tooLong = rows("items", field("name", "/" + std::string(1001, 'a') + "/"));
  EXPECT_EQ(tooLong.status, 400);
  auto unknown = rows("items", field("nope", "x"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "{\"error\":\"Unknown filter column: nope\",\"code\":\"INVALID_FILTER\"}\n");
  // Both forms of sorting go through the same check (the engine would read an
  // unknown double-quoted name as a text constant and leave the rows unsorted).
  for (const char* sort : {"sort=name&sort=-nope", "sortBy=nope&sortOrder=desc", "sortBy=nope"}) {
    SCOPED_TRACE(sort);
    auto unknownSort = rows("items", sort);
    EXPECT_EQ(unknownSort.status, 400);
    EXPECT_EQ(unknownSort.body, "{\"error\":\"Unknown sort column: nope\",\"code\":\"INVALID_SORT\"}\n");
  }
  // The same pattern later, in the cache, still fails the same way; a good one still works.
  EXPECT_EQ(rows("items", field("name", "/a(/")).status, 400);
  EXPECT_EQ(ids(field("name", "/e$/")), "1");
}

TEST_F(FieldFilters, RegexpWorksInTheConsoleToo) {
  auto res = server_->request("POST", base_ + "/query",
                              R"({"sql":"SELECT count(*) AS n FROM items WHERE name REGEXP '^[a-c]'"})");
  EXPECT_NE(res.body.find("\"rows\":[[2]]"), std::string::npos) << res.body;
  auto bad = server_->request("POST", base_ + "/query", R"({"sql":"SELECT 'x' REGEXP '('"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("invalid regular expression"), std::string::npos) << bad.body;
}

namespace {

// Facets through the real binary, against GROUP BY in the sqlite3 shell.
class Facets : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    file_ = server_->dataDir() + "/test-user/facets.db";
    makeDatabase(file_, R"sql(
      CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, g INTEGER);
      WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300)
        INSERT INTO t SELECT i, CASE WHEN i % 11 = 0 THEN NULL ELSE 'v' || (i * 7 % 41) END, i % 3 FROM c;
    )sql");
    auto open = server_->request("POST", "/api/databases/open", "{\"path\":\"facets.db\"}");
    std::string id = dbIdOf(open);
    ASSERT_FALSE(id.empty()) << open.body;
    base_ = "/api/databases/" + id + "/tables/t/facets?";
  }

  // The facet of `column` as the server should write it, from the shell.
  std::string expected(const std::string& column, const std::string& where) {
    std::string group = "SELECT " + column + " AS v, count(*) AS c FROM t" + where + " GROUP BY " + column;
    std::string values = sqliteQuery(file_, "SELECT json_group_array(json_object('value', v, 'count', c)) FROM (" +
                                                group + " ORDER BY c DESC, v LIMIT 20);");
    std::string others =
        sqliteQuery(file_, "SELECT (SELECT count(*) FROM t" + where + ") - (SELECT coalesce(sum(c), 0) FROM (" + group +
                               " ORDER BY c DESC, v LIMIT 20));");
    for (auto* text : {&values, &others}) text->pop_back();
    return "{\"column\":\"" + column + "\",\"values\":" + values + ",\"others\":" + others + "}";
  }

  std::unique_ptr<Server> server_;
  std::string file_, base_;
};

}  // namespace

TEST_F(Facets, CountTheTopValuesUnderTheFilterAsGroupByDoes) {
  struct Case {
    std::string query, where;
  } cases[] = {
      {"column=k&column=g", ""},
      {"column=k&f.g=%3D1", " WHERE g = 1"},
      {"column=g&column=k&q=v1", " WHERE k LIKE '%v1%'"},
      {"column=k&f.k=nothing-like-this", " WHERE k LIKE '%nothing-like-this%'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = server_->get(base_ + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    std::string want = "{\"facets\":[";
    std::smatch m;
    std::string rest = c.query;
    bool first = true;
    while (std::regex_search(rest, m, std::regex("column=([a-z]+)"))) {
      want += (first ? "" : ",") + expected(m[1], c.where);
      first = false;
      rest = m.suffix();
    }
    EXPECT_EQ(res.body, want + "]}\n");
  }
  // NULL is a value of its own; the top 20 of 42 values leave others.
  auto all = server_->get(base_ + "column=k");
  EXPECT_NE(all.body.find("{\"value\":null,\"count\":27}"), std::string::npos) << all.body;
  EXPECT_EQ(all.body.find("\"others\":0"), std::string::npos) << all.body;
}

TEST_F(Facets, RefuseUnknownColumnsAndBadFilters) {
  EXPECT_EQ(server_->get(base_ + "column=nope").body,
            "{\"error\":\"Unknown facet column: nope\",\"code\":\"INVALID_FACET\"}\n");
  EXPECT_EQ(server_->get(base_).status, 400);
  EXPECT_EQ(server_->get(base_ + "column=k&f.k=%2F(%2F").status, 400);
  EXPECT_EQ(server_->get(base_ + "column=k&filters=nope").status, 400);
}
