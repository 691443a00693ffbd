// Whole database files through the real binary: the snapshot download while
// writers run, the upload of a database file and the creation of an empty one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.hpp"

using namespace apitest;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk, which the uploads and the header check rely on.
// A file that cannot be opened gives an empty string, not an error.
std::string fileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary that closes at the end of the statement, so the bytes are written out
// before sqliteQuery opens the file. Existing content is replaced.
void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Directory order is unspecified, so the names are sorted and can be compared with a literal list.
// Subdirectories are listed by name but not entered.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// SetUp runs before each test, so every test has its own server and a fresh live.db. Paths sent to
// the API are relative to dir_, which lets a test check the files on disk directly.
class FileTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    dir_ = server_->dataDir() + "/test-user";
    // Each of the 2000 rows holds a number padded to 100 digits, so table and index each carry at
    // least 200,000 bytes of text over many pages. In WAL mode readers and writers do not block
    // each other.
    makeDatabase(dir_ + "/live.db", R"sql(
      PRAGMA journal_mode = WAL;
      CREATE TABLE w(id INTEGER PRIMARY KEY, v TEXT);
      CREATE INDEX w_v ON w(v);
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
        INSERT INTO w(v) SELECT printf('%0100d', i) FROM n;
    )sql");
  }

  // Returns the URL prefix for the opened database. ASSERT_* needs a void function, so a failure
  // is recorded with ADD_FAILURE and an empty prefix is returned. The path goes into the JSON
  // unescaped, so it must hold no quotes or backslashes.
  std::string open(const std::string& path) {
    auto answer = server_->request("POST", "/api/databases/open", "{\"path\":\"" + path + "\"}");
    std::string id = dbIdOf(answer);
    if (id.empty()) {
      ADD_FAILURE() << answer.status << " " << answer.body;
      return "";
    }
    return "/api/databases/" + id;
  }

  std::unique_ptr<Server> server_;
  std::string dir_;
};

TEST_F(FileTransfer, SnapshotDownloadIsSoundWhileWritersRun) {
  std::string base = open("live.db");
  // Listed after opening, so files that opening itself creates are already counted and only
  // leftovers of the downloads can differ.
  auto before = namesIn(dir_);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      while (!stop) {
        auto insert =
            server_->request("POST", base + "/tables/w/rows", R"({"data":{"v":"written while downloading"}})");
        // Other answers are tolerated while the downloads compete for the file; the check after
        // the loop needs just one insert to have succeeded.
        if (insert.status == 201) ++written;
      }
    });
  }
  for (int round = 0; round < 4; ++round) {
    auto download = server_->get(base + "/download");
    ASSERT_EQ(download.status, 200) << download.body.substr(0, 200);
    ASSERT_TRUE(download.complete);
    EXPECT_EQ(download.header("Content-Type"), "application/vnd.sqlite3");
    EXPECT_NE(download.header("Content-Disposition").find("live.db"), std::string::npos);
    // The copies go to the work directory, because a copy in dir_ would show up in the comparison
    // of names below.
    std::string copy = server_->workDir() + "/copy" + std::to_string(round) + ".db";
    writeFile(copy, download.body);
    // integrity_check also compares the table with its index w_v, so a copy mixing pages from
    // before and after an insert would be noticed.
    EXPECT_EQ(sqliteQuery(copy, "PRAGMA integrity_check"), "ok\n");
    // The writers only add rows, so 2000 is the lower bound; the exact count depends on timing.
    EXPECT_GE(std::stoi(sqliteQuery(copy, "SELECT count(*) FROM w")), 2000);
  }
  // Joining makes the count final and ends all inserts before the directory is listed again.
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_GT(written.load(), 0);
  // No temporary copy is left behind (the write-ahead log may come and go).
  auto after = namesIn(dir_);
  std::erase_if(after, [](const std::string& n) { return n.ends_with("-wal") || n.ends_with("-shm"); });
  std::erase_if(before, [](const std::string& n) { return n.ends_with("-wal") || n.ends_with("-shm"); });
  EXPECT_EQ(after, before);
}

TEST_F(FileTransfer, UploadChecksTheFileAndNeverOverwritesUnasked) {
  std::string source = server_->workDir() + "/source.db";
  makeDatabase(source, "CREATE TABLE up(x); INSERT INTO up VALUES ('first');");
  std::string bytes = fileContent(source);

  struct Refusal {
    std::string target, body;
    int status;
  };
  std::string damaged = bytes;
  // The SQLite header fills bytes 0 to 99 and stays intact here. The damage covers bytes 100 to
  // 499, where the first b-tree page begins, so a check of the header alone would accept this
  // file.
  damaged.replace(100, 400, std::string(400, '\xff'));
  // The last two cases send a sound database, so only the path can be the reason for refusal: one
  // climbs out of the directory once %2F is decoded, the other is absent.
  std::vector<Refusal> refusals = {
      {"/api/files/upload?path=notes.db", "just some text that is long enough to be a header" + std::string(600, ' '),
       400},
      {"/api/files/upload?path=broken.db", damaged, 400},
      {"/api/files/upload?path=..%2F..%2Fescape.db", bytes, 400},
      {"/api/files/upload", bytes, 400},
  };
  for (const auto& r : refusals) {
    auto answer = server_->request("POST", r.target, r.body);
    EXPECT_EQ(answer.status, r.status) << r.target << ": " << answer.body;
  }
  // A refused upload must not leave a partial file under its target name or a temporary one.
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"live.db"});

  // The directory sub does not exist yet, as the listing above shows, so the upload has to create
  // it.
  auto created = server_->request("POST", "/api/files/upload?path=sub%2Fup.db", bytes);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(sqliteQuery(dir_ + "/sub/up.db", "SELECT x FROM up"), "first\n");
  // Opened before the file is replaced, so that a handle is in use when the overwrite arrives.
  std::string up = open("sub/up.db");

  // Same schema, different value: the content alone tells which of the two uploads is on disk.
  makeDatabase(source + "2", "CREATE TABLE up(x); INSERT INTO up VALUES ('second');");
  std::string second = fileContent(source + "2");
  auto again = server_->request("POST", "/api/files/upload?path=sub%2Fup.db", second);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_NE(again.body.find("FILE_EXISTS"), std::string::npos);
  EXPECT_EQ(sqliteQuery(dir_ + "/sub/up.db", "SELECT x FROM up"), "first\n");

  // Confirmed: replaced in place; the handle already open reads the new content.
  auto replaced = server_->request("POST", "/api/files/upload?path=sub%2Fup.db&overwrite=true", second);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  // Read through the prefix obtained before the overwrite, not through a new open.
  auto rows = server_->get(up + "/tables/up/rows");
  EXPECT_NE(rows.body.find("second"), std::string::npos) << rows.body;
  EXPECT_EQ(namesIn(dir_ + "/sub"), std::vector<std::string>{"up.db"});
}

TEST_F(FileTransfer, CreatesAnEmptyDatabaseOnce) {
  auto created = server_->request("POST", "/api/files/create", R"({"path":"fresh.db"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The length is given because the 16-byte signature ends in a NUL, which a plain literal would
  // lose, leaving 15 bytes.
  EXPECT_EQ(fileContent(dir_ + "/fresh.db").substr(0, 16), std::string("SQLite format 3\0", 16));
  // SQLite also takes a zero-length file for an empty database, so this check needs the signature
  // check before it.
  EXPECT_EQ(sqliteQuery(dir_ + "/fresh.db", "PRAGMA quick_check; SELECT count(*) FROM sqlite_schema;"), "ok\n0\n");
  EXPECT_EQ(server_->request("POST", "/api/files/create", R"({"path":"fresh.db"})").status, 409);
  EXPECT_EQ(server_->request("POST", "/api/files/create", R"({"path":"live.db"})").status, 409);
  EXPECT_EQ(server_->request("POST", "/api/files/create", R"({"path":"../x.db"})").status, 400);
  // The body is read as opening reads it.
  EXPECT_NE(server_->request("POST", "/api/files/create", R"({"path":5})").body.find("Invalid request body"),
            std::string::npos);
  EXPECT_NE(server_->request("POST", "/api/files/create", "{}").body.find("path is required"), std::string::npos);
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"fresh.db", "live.db"}));
}

}  // namespace

namespace {

TEST_F(FileTransfer, ImportArrivesInPiecesAndGoesInWholeOrNotAtAll) {
  std::string base = open("live.db");
  auto created = server_->request("POST", base + "/imports");
  ASSERT_EQ(created.status, 201) << created.body;
  std::smatch m;
  // The match points into created.body, which therefore has to outlive m.
  ASSERT_TRUE(std::regex_search(created.body, m, std::regex("\"importID\":\"([0-9a-f]+)\"")));
  std::string upload = base + "/imports/" + std::string(m[1]);

  // 30 bytes with three traps: a semicolon delimiter, a quoted field containing that delimiter and
  // a row without a score. The first piece, 10 bytes, stops just before the header's newline.
  std::string csv = "name;score\nann;1\n\"b;ob\";2\ncy;\n";
  EXPECT_EQ(server_->request("PUT", upload + "?offset=0", csv.substr(0, 10)).status, 200);
  EXPECT_EQ(server_->request("PUT", upload + "?offset=0", csv.substr(0, 10)).status, 200);  // sent again: skipped
  // Only 10 bytes have arrived, so offset 99 would leave a gap.
  EXPECT_EQ(server_->request("PUT", upload + "?offset=99", "x").status, 400);
  auto last = server_->request("PUT", upload + "?offset=10", csv.substr(10));
  // A size of 30 proves that the repeated piece was not appended twice, which would give 40.
  EXPECT_EQ(last.body, "{\"size\":" + std::to_string(csv.size()) + "}\n");

  auto preview = server_->request("POST", upload + "/preview", "{}");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_NE(preview.body.find("\"delimiter\":\";\""), std::string::npos) << preview.body;
  EXPECT_NE(preview.body.find("{\"name\":\"score\",\"type\":\"INTEGER\"}"), std::string::npos) << preview.body;

  // A column that does not exist: nothing is created.
  auto bad = server_->request("POST", upload + "/run",
                              R"({"delimiter":";","table":"w","mapping":[{"source":0,"column":"nope"}]})");
  EXPECT_NE(bad.body.find("\"error\":\"Import failed: no such column: nope\""), std::string::npos) << bad.body;

  // The same upload is used again, so the failed run must have kept it. The new column names
  // differ from the CSV header, and the header line is not among the 3 rows.
  auto run = server_->request(
      "POST", upload + "/run",
      R"({"delimiter":";","table":"scores","create":true,"columns":[{"name":"who","type":"TEXT"},{"name":"score","type":"INTEGER"}]})");
  ASSERT_EQ(run.status, 200);
  EXPECT_NE(run.body.find("{\"done\":true,\"rows\":3}"), std::string::npos) << run.body;
  // quote() prints NULL for a missing score, where empty text would show as '', and a bare 1 for a
  // number, where text would show as '1'.
  EXPECT_EQ(sqliteQuery(dir_ + "/live.db", "SELECT who, quote(score) FROM scores"), "ann|1\nb;ob|2\ncy|NULL\n");
  // The upload is gone once imported.
  EXPECT_EQ(server_->request("POST", upload + "/preview", "{}").status, 404);
}

}  // namespace
