// No save silently overwrites a newer value: a write that carries what the
// user saw is refused when another program changed it since.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "harness.hpp"

using namespace apitest;
namespace cj = boost::json;

namespace {

class EditConflict : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    file_ = server_->dataDir() + "/test-user/e.db";
    reset();
    auto opened = server_->request("POST", "/api/databases/open", R"({"path":"e.db"})");
    base_ = "/api/databases/" + dbIdOf(opened) + "/tables/t/rows";
  }
  void reset() {
    makeDatabase(file_,
                 "DROP TABLE IF EXISTS t; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, n REAL, b BLOB);"
                 "INSERT INTO t VALUES (1, 'a', 1.5, x'00ff'), (2, NULL, 2, NULL);");
  }
  std::string row(int id) {
    return sqliteQuery(file_, "SELECT id, v, n, hex(b) FROM t WHERE id = " + std::to_string(id));
  }

  std::unique_ptr<Server> server_;
  std::string file_, base_;
};

}  // namespace

TEST_F(EditConflict, EachWriteKindAgainstAnUnchangedAChangedAndAVanishedRow) {
  struct Kind {
    const char* name;
    const char* method;
    std::string path;
    std::string body;      // saw v = 'a' on row 1
    std::string applied;   // the answer when it goes through
    std::string vanished;  // status and code or body when row 1 is gone
  } kinds[] = {
      {"update", "PUT", "", R"({"data":{"v":"mine"},"filters":{"id":1},"expected":{"v":"a"}})", R"({"updated":1})",
       R"({"updated":0})"},
      {"delete", "DELETE", "", R"({"filters":{"id":1},"expected":{"id":1,"v":"a","n":1.5,"b":{"blobSize":2}}})",
       R"({"deleted":1})", R"({"deleted":0})"},
      {"batch update", "POST", "/batch",
       R"({"updates":[{"data":{"v":"mine"},"filters":{"id":1},"expected":{"v":"a"}}]})", R"({"updated":1,"deleted":0})",
       "ROW_NOT_FOUND"},
      {"batch delete", "POST", "/batch", R"({"deletes":[{"filters":{"id":1},"expected":{"v":"a","n":1.5}}]})",
       R"({"updated":0,"deleted":1})", "ROW_NOT_FOUND"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // As the user saw it: applied.
    reset();
    auto ok = server_->request(k.method, base_ + k.path, k.body);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, k.applied + "\n");

    // Changed by another program since: refused, nothing written.
    reset();
    sqliteQuery(file_, "UPDATE t SET v = 'theirs' WHERE id = 1");
    auto refused = server_->request(k.method, base_ + k.path, k.body);
    EXPECT_EQ(refused.status, 409) << refused.body;
    auto answer = cj::parse(refused.body).as_object();
    EXPECT_EQ(answer["code"], "EDIT_CONFLICT");
    const auto& conflict = answer["conflicts"].as_array().at(0).as_object();
    EXPECT_EQ(conflict.at("column"), "v");
    EXPECT_EQ(conflict.at("saw"), "a");
    EXPECT_EQ(conflict.at("now"), "theirs");
    EXPECT_EQ(conflict.at("wanted"), std::string(k.name).ends_with("update") ? cj::value("mine") : cj::value());
    EXPECT_EQ(row(1), "1|theirs|1.5|00FF\n");

    // Gone: never reported as saved.
    reset();
    sqliteQuery(file_, "DELETE FROM t WHERE id = 1");
    auto gone = server_->request(k.method, base_ + k.path, k.body);
    if (k.vanished.starts_with("{")) {
      EXPECT_EQ(gone.status, 200);
      EXPECT_EQ(gone.body, k.vanished + "\n");
    } else {
      EXPECT_EQ(gone.status, 409) << gone.body;
      EXPECT_NE(gone.body.find(k.vanished), std::string::npos) << gone.body;
    }
  }
}

TEST_F(EditConflict, NullsNumbersAndTheOldAnswerWithoutExpected) {
  // NULL seen as null, a REAL seen as a whole number: no conflict.
  auto nulls = server_->request("PUT", base_, R"({"data":{"v":"x"},"filters":{"id":2},"expected":{"v":null,"n":2}})");
  EXPECT_EQ(nulls.body, "{\"updated\":1}\n");
  // A NULL that is now a value is a conflict; null is not an empty text.
  auto empty = server_->request("PUT", base_, R"({"data":{"v":"y"},"filters":{"id":2},"expected":{"v":""}})");
  EXPECT_EQ(empty.status, 409) << empty.body;
  // Without `expected`, today's answer exactly: the newer value is overwritten.
  sqliteQuery(file_, "UPDATE t SET v = 'theirs' WHERE id = 1");
  EXPECT_EQ(server_->request("PUT", base_, R"({"data":{"v":"mine"},"filters":{"id":1}})").body, "{\"updated\":1}\n");
  EXPECT_EQ(row(1), "1|mine|1.5|00FF\n");
  // Bad `expected`: refused, nothing written.
  for (std::string bad : {R"("x")", R"({"nope":1})", R"({"v":[1]})"}) {
    SCOPED_TRACE(bad);
    auto res = server_->request("PUT", base_, R"({"data":{"v":"z"},"filters":{"id":1},"expected":)" + bad + "}");
    EXPECT_EQ(res.status, 400) << res.body;
  }
  EXPECT_EQ(row(1), "1|mine|1.5|00FF\n");
}
