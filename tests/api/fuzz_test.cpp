// A seeded, time-boxed fuzz run of every endpoint's JSON body and query
// string against the real (sanitizer-built) binary. Fails on a crash, on a
// sanitizer report in the server's log (see the harness) and on any 5xx that
// is not one of the API's documented failure answers.
//
//   TESSALY_FUZZ_SECONDS  how long to run (default 3; `make fuzz` runs longer)
//   TESSALY_FUZZ_SEED     the seed (default 1); the run prints it
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <regex>

#include "harness.hpp"

using namespace apitest;

namespace {

// Failure answers the API documents with a 5xx status: the server could not
// do what was asked (a statement failed, a file is locked or damaged).
const char* const kDocumentedFailures[] = {
    "Failed to insert row",     "Failed to update rows",       "Failed to delete rows",
    "Failed to count rows",     "Failed to query rows",        "Failed to get table schema",
    "Failed to get indexes",    "Failed to get triggers",      "Failed to list tables",
    "Failed to read database",  "Failed to open database",     "Failed to save database",
    "Failed to close database", "Failed to change the schema", "Server busy",
};

// Decides whether an answer is acceptable. Below 400 anything passes; from 400 on the body needs
// an error and a code; from 500 on the error must also begin with a listed message. A 500 with
// "Failed to query rows: ..." and a code passes, one with an unlisted message does not.
bool documented(const Response& res) {
  // Every error answer carries a code a client can translate.
  static const std::regex coded(R"(^\{("error":"(?:[^"\\]|\\.)*",)?"code":"[A-Z_]+"[,}])");
  // The pattern lets the error member be absent before the code, so the second test makes sure an
  // error appears somewhere in the body. Escaped quotes inside the message do not end the match
  // early.
  if (res.status >= 400 &&
      (!std::regex_search(res.body, coded) || res.body.find("\"error\":\"") == std::string::npos)) {
    return false;
  }
  if (res.status < 500) return true;
  for (const char* message : kDocumentedFailures) {
    // Matching the start leaves room for details after the message. It also requires a 5xx body to
    // have error as its first member.
    if (res.body.starts_with(std::string("{\"error\":\"") + message)) return true;
  }
  return false;
}

// Builds the hostile input. All choices draw from one engine, so the same build with the same seed
// makes the same choices in the same order; an added or removed draw changes everything after it.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be at least 1, because n - 1 would wrap around at zero.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // chance(20) is true for the draws 0 to 19 out of 0 to 99.
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    // Returns a reference into items, which must not be empty. Callers that pass a temporary
    // vector have to copy or use the result within the same statement.
    return items[below(items.size())];
  }

  std::string word() {
    static const std::vector<std::string> words = {"",
                                                   "t",
                                                   "id",
                                                   "name",
                                                   "score",
                                                   "b",
                                                   "v",
                                                   "w",
                                                   "k",
                                                   "nope",
                                                   "ID",
                                                   "rowid",
                                                   "\\u0000",
                                                   "a\\u0000b",
                                                   "..",
                                                   "../..",
                                                   "/etc/passwd",
                                                   "%00",
                                                   "\\\"",
                                                   "'; DROP TABLE t;--",
                                                   "\\ud83d\\ude00",
                                                   "\\ud800",
                                                   "f.db",
                                                   "x/../f.db",
                                                   "eq",
                                                   "contains",
                                                   "asc",
                                                   "desc",
                                                   "[]",
                                                   "{}",
                                                   "null"};
    std::string w = pick(words);
    // About 3 in 100 words grow by up to 4999 characters.
    if (chance(3)) w += std::string(below(5000), 'x');
    return w;
  }

  std::string number() {
    // Kept as text so that values outside the C++ types reach the server unchanged:
    // 18446744073709551616 is one more than a uint64_t holds, and 1e400 overflows a double.
    static const std::vector<std::string> numbers = {"0",
                                                     "-0",
                                                     "1",
                                                     "-1",
                                                     "9007199254740993",
                                                     "9223372036854775807",
                                                     "-9223372036854775808",
                                                     "18446744073709551616",
                                                     "1e400",
                                                     "-1e400",
                                                     "1e-400",
                                                     "0.5",
                                                     "3.14",
                                                     "1e6",
                                                     "9223372036",
                                                     "2147483648"};
    return pick(numbers);
  }

  // Any JSON value, at most `depth` levels deep.
  std::string value(int depth = 3) {
    // At depth 0 the draw stops at 4, which leaves out arrays and objects and ends the recursion.
    // Each nested container passes on a smaller depth.
    switch (below(depth > 0 ? 7 : 5)) {
      case 0: return "null";
      case 1: return chance(50) ? "true" : "false";
      case 2: return number();
      case 3:
      case 4: return "\"" + word() + "\"";
      case 5: {
        std::string out = "[";
        for (size_t i = 0, n = below(4); i < n; ++i) out += (i ? "," : "") + value(depth - 1);
        return out + "]";
      }
      default: return object(depth - 1);
    }
  }

  // Writes up to three members, possibly with the same key twice. With a key list, about one key
  // in five is still a random word; without one, the short circuit keeps pick away from the empty
  // list.
  std::string object(int depth, const std::vector<std::string>& keys = {}) {
    std::string out = "{";
    for (size_t i = 0, n = below(4); i < n; ++i) {
      std::string key = keys.empty() || chance(20) ? word() : pick(keys);
      out += (i ? "," : "") + ("\"" + key + "\":") + value(depth);
    }
    return out + "}";
  }

  // A body that is often well formed, sometimes not.
  std::string body(const std::vector<std::string>& keys) {
    // The steps build on each other: an object with mostly known keys, in 10% replaced by any
    // value, in 10% given one stray byte, in 5% cut short. The stray byte can be a NUL or break
    // the UTF-8.
    std::string out = object(3, keys);
    if (chance(10)) out = value(2);
    if (chance(10) && !out.empty()) out.insert(below(out.size()), 1, static_cast<char>(below(256)));
    // The + 1 allows every length from zero to the full text.
    if (chance(5)) out.resize(below(out.size() + 1));
    return out;
  }

  std::string encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because isalnum and the index into hex need a value from 0 to 255. The byte 0x2F
    // becomes %2F.
    for (unsigned char c : text) {
      if (std::isalnum(c)) {
        out += static_cast<char>(c);
      } else {
        // A percent sign is encoded too, so the word "%00" goes out as %2500 and arrives as three
        // characters, not as a NUL.
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }

  std::string query(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0, n = below(4); i < n; ++i) {
      std::string name = chance(80) ? pick(names) : word();
      // Roughly 30% numbers, 21% JSON values (30% of the remaining 70%) and 49% words.
      std::string v = chance(30) ? number() : chance(30) ? value(2) : word();
      out += (i ? "&" : "") + encode(name) + "=" + encode(v);
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

// An unset or empty variable gives the fallback; text that does not start with a number reads as
// 0.
uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

}  // namespace

TEST(Fuzz, EveryEndpointAnswersHostileInputWithoutAServerFault) {
  const uint64_t seed = envNumber("TESSALY_FUZZ_SEED", 1);
  const auto duration = std::chrono::seconds(envNumber("TESSALY_FUZZ_SECONDS", 3));
  // Printed before the server starts, so the seed is known however the run ends.
  std::printf("[ fuzz     ] seed %llu, %lld s\n", static_cast<unsigned long long>(seed),
              static_cast<long long>(duration.count()));
  Server server;
  // The schema mixes a table with a rowid, a view and a table without a rowid, so the row
  // endpoints meet all three.
  makeDatabase(server.dataDir() + "/test-user/f.db",
               "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL, b BLOB);"
               "INSERT INTO t VALUES (1, 'a', 1.5, x'00ff'), (2, 'b', NULL, NULL);"
               "CREATE VIEW v AS SELECT id, name FROM t; CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID;");
  auto open = server.request("POST", "/api/databases/open", "{\"path\":\"f.db\"}");
  std::string id = dbIdOf(open);
  ASSERT_FALSE(id.empty()) << open.body;
  const std::string db = "/api/databases/" + id;

  Generator g(seed);
  // These go into the path unencoded, so "t%00x" and "%2e%2e" are decoded by the server, unlike
  // words passed through encode.
  const std::vector<std::string> tables = {"t", "v", "w", "nope", "t%00x", "%2e%2e", "sqlite_master"};
  const std::vector<std::string> rowKeys = {"data", "filters", "Data", "Filters"};
  const std::vector<std::string> queryKeys = {"sql", "timeout", "confirm"};
  const std::vector<std::string> listParams = {"page", "pageSize", "sortBy", "sortOrder", "filters"};
  // The statements contain no double quotes or backslashes, so they fit into a JSON string
  // unescaped. Some change the data, so a later answer can depend on earlier requests.
  const std::vector<std::string> sqls = {
      "SELECT * FROM t",
      "SELECT 1/0",
      "SELECT * FROM nope",
      "SELECT zeroblob(1e9)",
      "DELETE FROM t WHERE id = 3",
      "INSERT INTO t(name) VALUES ('z')",
      "BEGIN",
      "ATTACH '/etc/passwd' AS x",
      "PRAGMA integrity_check",
      "SELECT * FROM t; SELECT 2",
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c LIMIT 1000) SELECT * FROM c"};

  size_t requests = 0;
  // The steady clock is not moved by changes to the system time. The deadline is checked between
  // requests, so the last one may run past it.
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string method = "GET", target, body;
    std::string table = g.pick(tables);
    // Draws 0 to 10; cases 4 and 5 share a body, which gives row writes twice the weight, and 10
    // falls to the default.
    switch (g.below(11)) {
      case 0:
        method = "POST";
        target = "/api/databases/open";
        body = g.chance(50) ? "{\"path\":\"" + g.word() + "\"}" : g.body({"path"});
        break;
      case 1: target = db + g.pick(std::vector<std::string>{"/tables", "/tables/meta", "/info"}); break;
      case 2:
        target =
            db + "/tables/" + table + g.pick(std::vector<std::string>{"/schema", "/indexes", "/triggers", "/init"});
        break;
      case 3: target = db + "/tables/" + table + "/rows?" + g.query(listParams); break;
      case 4:
      case 5:
        method = g.pick(std::vector<std::string>{"POST", "PUT", "DELETE"});
        target = db + "/tables/" + table + "/rows";
        body = g.body(rowKeys);
        break;
      case 6:
        method = "POST";
        target = db + "/query";
        // Most bodies are well formed with a real statement, so that they get past parsing and
        // reach the SQL; the rest test the parsing itself.
        body = g.chance(60) ? "{\"sql\":\"" + g.pick(sqls) + "\",\"confirm\":" + (g.chance(50) ? "true" : "false") +
                                  ",\"timeout\":" + g.number() + "}"
                            : g.body(queryKeys);
        break;
      case 7:
        // The second part may add another sql parameter, so the name can occur twice.
        target =
            db + "/export?" + (g.chance(50) ? "sql=" + g.encode(g.pick(sqls)) + "&" : "") + g.query({"sql", "format"});
        break;
      case 8: target = "/api/files/list?" + g.query({"path"}); break;
      case 9: {
        method = "POST";
        target = db + (g.chance(50) ? "/schema/preview" : "/schema/apply");
        static const std::vector<std::string> ops = {"createTable", "addColumn", "renameColumn", "dropColumn",
                                                     "renameTable", "dropTable", "dropView",     "createIndex",
                                                     "dropIndex",   "alterTable"};
        // Half of the names are the table drawn for this round, so that some changes refer to an
        // object that exists.
        auto text = [&] { return "\"" + (g.chance(50) ? table : g.word()) + "\""; };
        // All members are sent whatever the operation, so many do not belong to it. primaryKey and
        // confirm are scalars of random type, for example a string where a boolean is expected.
        body = g.chance(70) ? "{\"op\":\"" + g.pick(ops) + "\",\"table\":" + text() + ",\"column\":" + text() +
                                  ",\"newName\":" + text() + ",\"columns\":[{\"name\":" + text() +
                                  ",\"type\":" + text() + ",\"default\":" + text() + ",\"primaryKey\":" + g.value(0) +
                                  "}],\"index\":{\"name\":" + text() + ",\"columns\":[" + text() +
                                  "],\"where\":" + text() + "},\"confirm\":" + g.value(0) + "}"
                            : g.body({"op", "table", "column", "newName", "columns", "index", "confirm", "strict"});
        break;
      }
      default:
        method = "PUT";
        target = "/api/settings";
        body = g.body({"theme", "locale", "history"});
        break;
    }
    Response res;
    try {
      res = server.request(method, target, body);
    } catch (const std::exception& e) {
      // Ends the test at once, since without an answer the server may be gone; its log goes into
      // the message. An undocumented answer is recorded below instead, and the run goes on.
      FAIL() << "no answer (" << e.what() << ") to " << method << " " << target << " " << body << "\n" << server.log();
    }
    ++requests;
    if (!documented(res)) {
      ADD_FAILURE() << res.status << " " << res.body << " for " << method << " " << target << " " << body;
    }
  }
  std::printf("[ fuzz     ] %zu requests\n", requests);
  // Covers a server that stopped after its last answer, and one that still runs but no longer
  // serves.
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.get("/health").status, 200);
}
