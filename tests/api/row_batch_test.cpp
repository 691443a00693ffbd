// POST …/rows/batch through the real binary: the items apply together as one
// recorded change that undoes whole; a failing item, or one whose row is
// gone, leaves the file as it was and names the item; refusals use the
// single-row endpoints' words.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "harness.hpp"

using namespace apitest;

namespace {

namespace cj = boost::json;

// Posts batches over HTTP to a server started afresh for each test, then judges them by the answer
// and by the database file itself. SetUp creates the file, opens it through the API and builds
// base_ from the returned id, so the request helpers work only after it. The tests take a dump of
// the table, send a batch, and compare the next dump and the recorded change list with what they
// expect. An answer that is not a JSON object is recorded as a failure and read as an empty
// object, so the remaining checks still run.
cj::object batchAnswer(const Response& r) {
  boost::system::error_code ec;
  auto v = cj::parse(r.body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << r.body;
    return {};
  }
  return v.as_object();
}

class RowBatchApi : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    file_ = server_->dataDir() + "/test-user/b.db";
    makeDatabase(file_, R"sql(
      CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER);
      INSERT INTO t(id, name, n) VALUES (1, 'a', 10), (2, 'b', 20), (3, 'c', 30), (4, 'd', 40);
      CREATE VIEW v AS SELECT id, name, n FROM t;
    )sql");
    auto opened = server_->request("POST", "/api/databases/open", "{\"path\":\"b.db\"}");
    std::string id = dbIdOf(opened);
    ASSERT_FALSE(id.empty()) << opened.body;
    base_ = "/api/databases/" + id;
  }

  Response batch(const std::string& body) { return server_->request("POST", base_ + "/tables/t/rows/batch", body); }
  // Sorted by id so that two dumps can be compared as strings; a NULL prints as an empty field.
  std::string dump() { return sqliteQuery(file_, "SELECT id, name, n FROM t ORDER BY id"); }
  // Tests for the member first, because operator[] on a mutable object would insert a null, on
  // which as_array fails.
  cj::array changes() {
    auto v = batchAnswer(server_->get(base_ + "/changes"));
    return v.contains("changes") ? v["changes"].as_array() : cj::array();
  }

  std::unique_ptr<Server> server_;
  std::string file_, base_;
};

TEST_F(RowBatchApi, AppliesAsOneChangeThatUndoesWhole) {
  std::string before = dump();
  auto r = batch(R"({"updates":[{"data":{"name":"A","n":null},"filters":{"id":1}},
                                {"data":{"n":22},"filters":{"id":2}}],
                     "deletes":[{"filters":{"id":3}},{"filters":{"id":4}}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"updated\":2,\"deleted\":2}\n");
  std::string after = dump();
  EXPECT_EQ(after, "1|A|\n2|b|22\n");

  auto list = changes();
  ASSERT_EQ(list.size(), 1u);
  auto change = list[0].as_object();
  EXPECT_EQ(change["kind"].as_string(), "batch");
  // Two updates and two deletes: the count covers the rows of both kinds.
  EXPECT_EQ(change["rows"].as_int64(), 4);
  std::string id = std::to_string(change["id"].as_int64());
  auto undone = server_->request("POST", base_ + "/changes/" + id + "/undo");
  ASSERT_EQ(undone.status, 200) << undone.body;
  // The undo must bring back the deleted rows 3 and 4 as well as the old values of rows 1 and 2.
  EXPECT_EQ(dump(), before);
  ASSERT_EQ(server_->request("POST", base_ + "/changes/" + id + "/redo").status, 200);
  EXPECT_EQ(dump(), after);

  // A batch of one kind is recorded as that kind.
  ASSERT_EQ(batch(R"({"deletes":[{"filters":{"id":2}}]})").status, 200);
  // Index 0 has to be the newest change, since the earlier batch was recorded before this delete.
  EXPECT_EQ(changes()[0].as_object()["kind"].as_string(), "delete");
  ASSERT_EQ(batch(R"({"updates":[{"data":{"n":1},"filters":{"id":1}}]})").status, 200);
  EXPECT_EQ(changes()[0].as_object()["kind"].as_string(), "update");
}

TEST_F(RowBatchApi, AFailingItemChangesNothingAndIsNamed) {
  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* code;
    // Null where the body as a whole is refused; the answer must then have no "item" at all.
    const char* item;
  };
  // Where it can, a case puts a valid item before the failing one, so an early write would show.
  // In the first, row 1 would get n = 1 before row 2 asks for the name 'a', which row 1 holds and
  // UNIQUE forbids twice.
  const Case cases[] = {
      {"a broken constraint",
       R"({"updates":[{"data":{"n":1},"filters":{"id":1}},{"data":{"name":"a"},"filters":{"id":2}}]})", 409,
       "UPDATE_FAILED", "updates[1]"},
      {"a row that is gone", R"({"updates":[{"data":{"n":1},"filters":{"id":1}}],"deletes":[{"filters":{"id":9}}]})",
       409, "ROW_NOT_FOUND", "deletes[0]"},
      {"an unknown column", R"({"updates":[{"data":{"twice":1},"filters":{"id":1}}]})", 400, "READ_ONLY_COLUMNS",
       "updates[0]"},
      {"no key", R"({"deletes":[{"filters":{"id":1}},{"filters":{"nope":1}}]})", 400, "NO_ROW_KEY", "deletes[1]"},
      {"no data", R"({"updates":[{"filters":{"id":1}}]})", 400, "DATA_REQUIRED", "updates[0]"},
      {"an unbindable value", R"({"updates":[{"data":{"n":[1]},"filters":{"id":1}}]})", 400, "BAD_REQUEST",
       "updates[0]"},
      {"items not a list", R"({"updates":{"data":{"n":1}}})", 400, "INVALID_BODY", nullptr},
      {"nothing to do", R"({"updates":[],"deletes":null})", 400, "BATCH_EMPTY", nullptr},
  };
  // Taken once: no case may change the table, so the same text serves for all of them.
  std::string before = dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = batch(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto answer = batchAnswer(r);
    if (*c.code) {
      // A missing code reads as null here, which differs from the string and fails the check
      // without throwing.
      EXPECT_EQ(answer["code"], cj::value(c.code)) << r.body;
    }
    if (c.item) {
      EXPECT_EQ(answer["item"], cj::value(c.item)) << r.body;
    } else {
      EXPECT_FALSE(answer.contains("item")) << r.body;
    }
    EXPECT_EQ(dump(), before);
  }
  // Refused batches must not appear in the change list either.
  EXPECT_TRUE(changes().empty());

  // A view takes no writes, and an unknown table is not found.
  auto onView = server_->request("POST", base_ + "/tables/v/rows/batch", R"({"deletes":[{"filters":{"id":1}}]})");
  EXPECT_EQ(onView.status, 400) << onView.body;
  EXPECT_EQ(batchAnswer(onView)["code"], cj::value("VIEW_READ_ONLY")) << onView.body;
  auto unknown = server_->request("POST", base_ + "/tables/nope/rows/batch", R"({"deletes":[{"filters":{"id":1}}]})");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(dump(), before);

  std::string many = R"({"deletes":[)";
  // The bound is inclusive, so i runs from 0 to 10,000 and the list holds 10,001 items; the first
  // gets no comma.
  for (int i = 0; i <= 10'000; ++i) many += (i ? "," : "") + std::string(R"({"filters":{"id":1}})");
  auto refused = batch(many + "]}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(batchAnswer(refused)["code"], cj::value("BATCH_TOO_LARGE"));
  EXPECT_EQ(dump(), before);
}

}  // namespace
