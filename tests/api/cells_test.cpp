// Binary cells through the real binary: big blobs listed as placeholders,
// cell downloads with a sniffed type, uploads stored as BLOB, limits.
#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

using namespace apitest;

namespace {

// A PNG signature and header: enough for the type to be recognised.
std::string pngBytes() {
  // The explicit length is needed because the literal holds zero bytes: built from the pointer
  // alone, the string would end at the first of them. The parts add up to 33: 8 for the signature,
  // 4 for the length, 4 for IHDR, 13 for the header fields and 4 for the checksum.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  png += std::string("\0\0\0\nIDATx\x9c\x63\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82", 34);
  // 33 and 34 bytes make 67, the size the listing test expects for this picture. A change to
  // either literal must change its length argument and that expected size too.
  return png;
}

// Gives each test its own server and a database c.db with one row per storage case, so a test may
// overwrite cells without upsetting the next.
class Cells : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    file_ = server_->dataDir() + "/test-user/c.db";
    // The BLOB column converts nothing, so 'plain words' stays TEXT and row 4 stands for text
    // inside a BLOB column. Both rows of dup hold the key 'a', which makes a key that names two
    // rows.
    makeDatabase(file_, R"sql(
      CREATE TABLE files(id INTEGER PRIMARY KEY, name TEXT, data BLOB, full TEXT GENERATED ALWAYS AS (name || '!'));
      INSERT INTO files(id, name, data) VALUES (1, 'small', x'00ff10'), (2, 'big', zeroblob(70000)), (3, 'none', NULL),
                                               (4, 'text', 'plain words');
      CREATE TABLE dup(k TEXT, v BLOB);
      INSERT INTO dup VALUES ('a', x'01'), ('a', x'02');
    )sql");
    auto open = server_->request("POST", "/api/databases/open", "{\"path\":\"c.db\"}");
    std::string id = dbIdOf(open);
    // A failed assertion here also keeps the test body from running, so no test works with an
    // empty base_.
    ASSERT_FALSE(id.empty()) << open.body;
    base_ = "/api/databases/" + id;
  }

  // The key is a JSON object such as {"id":3}; its braces and quotes must be percent-encoded to
  // survive in a query string. The table name goes in as it is, so pass plain names.
  std::string cell(const std::string& table, const std::string& column, const std::string& key) {
    return base_ + "/tables/" + table + "/cell?column=" + tessaly::percentEncode(column) +
           "&key=" + tessaly::percentEncode(key);
  }

  std::unique_ptr<Server> server_;
  // file_ is the path on disk, read directly to check what was stored; base_ is the URL prefix of
  // the same database on the server.
  std::string file_, base_;
};

// The last added row starts with BM, as a bitmap file does, yet is expected as text/plain: two
// matching bytes must not be enough to call it a picture.
TEST_F(Cells, ListingSendsBigBlobsAsPlaceholdersAndNamesEveryBlobCell) {
  // A picture, text stored as a BLOB, and bytes that are neither.
  sqliteQuery(file_, "INSERT INTO files(id, name, data) VALUES (5, 'pic', x'" + tessaly::toHex(pngBytes()) +
                         "'), (6, 'words', CAST('some text' AS BLOB)), (7, 'bmp?', CAST('BM is no picture' AS BLOB))");
  // The sort fixes the order that the blob entries rely on, since they name a row by its position
  // from 0. Id 1 is row 0 and the picture, id 5, is row 4.
  auto page = server_->get(base_ + "/tables/files/rows?sortBy=id");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("\"data\":{\"blobSize\":70000}"), std::string::npos) << page.body.substr(0, 300);
  // A small blob is sent as text: 00 and 10 become escapes, and ff, which is not valid UTF-8,
  // becomes the replacement character. This form loses bytes, so the exact value has to come from
  // the cell download.
  EXPECT_NE(page.body.find("\"data\":\"\\u0000\\ufffd\\u0010\""), std::string::npos) << page.body.substr(0, 300);
  EXPECT_LT(page.body.size(), 2500u);
  // [row, column, size, type] for the blob cells, none for NULL and TEXT.
  EXPECT_NE(page.body.find("\"blobs\":[[0,\"data\",3,\"application/octet-stream\"],[1,\"data\",70000,"
                           "\"application/octet-stream\"],[4,\"data\",67,\"image/png\"],[5,\"data\",9,\"text/plain\"],"
                           "[6,\"data\",16,\"text/plain\"]]"),
            std::string::npos)
      << page.body;
  auto init = server_->get(base_ + "/tables/files/init");
  EXPECT_NE(init.body.find("{\"blobSize\":70000}"), std::string::npos);
  EXPECT_NE(init.body.find("\"blobs\":[[0,\"data\",3,"), std::string::npos) << init.body;

  // The placeholder can never be saved over the bytes.
  auto back = server_->request("PUT", base_ + "/tables/files/rows",
                               R"({"data":{"data":{"blobSize":70000}},"filters":{"id":2}})");
  EXPECT_EQ(back.status, 400) << back.body;
  // The status alone would not show that nothing was written, so the file itself is asked.
  EXPECT_EQ(sqliteQuery(file_, "SELECT typeof(data), length(data) FROM files WHERE id = 2"), "blob|70000\n");
}

TEST_F(Cells, UploadThenDownloadIsByteEqualWithItsType) {
  std::string png = pngBytes();
  // The upload is declared as plain octets, while the download below must say image/png: the type
  // comes from the stored bytes, not from this header.
  auto put = server_->request("PUT", cell("files", "data", R"({"id":3})"), png,
                              {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"size\":" + std::to_string(png.size()) + "}\n");
  // The hex value is just the first four bytes of the picture, so the comparison must give 0: more
  // than the signature was stored.
  EXPECT_EQ(sqliteQuery(file_, "SELECT typeof(data), hex(data) = hex(x'89504E47') FROM files WHERE id = 3"),
            "blob|0\n");
  EXPECT_EQ(sqliteQuery(file_, "SELECT length(data) FROM files WHERE id = 3"), std::to_string(png.size()) + "\n");

  auto got = server_->get(cell("files", "data", R"({"id":3})"));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, png);
  EXPECT_EQ(got.header("Content-Type"), "image/png");
  EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(got.header("Content-Disposition").find("attachment"), std::string::npos);
  EXPECT_NE(got.header("Content-Disposition").find("data.png"), std::string::npos);
  auto inlined = server_->get(cell("files", "data", R"({"id":3})") + "&inline=1");
  // rfind with position 0 can match at the start alone, so this tests that the header begins with
  // "inline".
  EXPECT_EQ(inlined.header("Content-Disposition").rfind("inline", 0), 0u);

  // A page that would run as this site is never shown in place.
  auto html = server_->request("PUT", cell("files", "data", R"({"id":1})"), "<html><script>alert(1)</script></html>");
  ASSERT_EQ(html.status, 200);
  // The request asks for inline, but the content decides: the answer must still begin with
  // "attachment", and the sandbox policy restricts the page if a browser renders it anyway.
  auto page = server_->get(cell("files", "data", R"({"id":1})") + "&inline=1");
  EXPECT_EQ(page.header("Content-Disposition").rfind("attachment", 0), 0u);
  EXPECT_NE(page.header("Content-Security-Policy").find("sandbox"), std::string::npos);

  // A big blob downloads whole; text downloads as text.
  auto big = server_->get(cell("files", "data", R"({"id":2})"));
  EXPECT_EQ(big.body, std::string(70000, '\0'));
  auto text = server_->get(cell("files", "data", R"({"id":4})"));
  EXPECT_EQ(text.body, "plain words");
  EXPECT_EQ(text.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Cells, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    std::string method, target, body;
    int status;
  };
  // 404 is for a row, column or value that is not there, 400 for a key or column that cannot be
  // used. The last body is 33554433 bytes, one more than 32 MiB.
  std::vector<Case> cases = {
      {"GET", cell("files", "data", R"({"id":9})"), "", 404},      // no such row
      {"GET", cell("files", "data", R"({"id":3})"), "", 404},      // NULL cell
      {"GET", cell("files", "nope", R"({"id":1})"), "", 404},      // no such column
      {"GET", base_ + "/tables/files/cell?column=data", "", 400},  // no key
      {"GET", cell("files", "data", R"({"zzz":1})"), "", 400},     // no known key column
      {"PUT", cell("files", "full", R"({"id":1})"), "x", 400},     // generated column
      {"PUT", cell("files", "data", R"({"id":9})"), "x", 404},     // no such row
      {"PUT", cell("dup", "v", R"({"k":"a"})"), "x", 400},         // the key names two rows
      {"PUT", cell("files", "data", R"({"id":1})"), std::string(32 * 1024 * 1024 + 1, 'x'), 413},
  };
  for (const auto& c : cases) {
    auto answer = server_->request(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << ": " << answer.body.substr(0, 200);
  }
  EXPECT_EQ(sqliteQuery(file_, "SELECT group_concat(hex(v)) FROM dup"), "01,02\n");
  // Row 1 was the target of both the generated column write and the oversized upload, so its old
  // bytes show that neither left a part behind.
  EXPECT_EQ(sqliteQuery(file_, "SELECT hex(data) FROM files WHERE id = 1"), "00FF10\n");
}

TEST_F(Cells, NullingAndEditingOtherColumnsKeepTheStorageClass) {
  // Saving only the changed column leaves the blob untouched.
  auto edit =
      server_->request("PUT", base_ + "/tables/files/rows", R"({"data":{"name":"renamed"},"filters":{"id":1}})");
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(sqliteQuery(file_, "SELECT typeof(data), hex(data) FROM files WHERE id = 1"), "blob|00FF10\n");
  // JSON null must become a real NULL, not the text 'null' or an empty blob. The same cell refuses
  // its placeholder object in the listing test.
  auto nulled = server_->request("PUT", base_ + "/tables/files/rows", R"({"data":{"data":null},"filters":{"id":2}})");
  ASSERT_EQ(nulled.status, 200) << nulled.body;
  EXPECT_EQ(sqliteQuery(file_, "SELECT typeof(data) FROM files WHERE id = 2"), "null\n");
}

}  // namespace
