#include "service/files/export_spool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "temp_dir.hpp"

using namespace tessaly;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The client's end of a download: keeps what it gets, and can be held
// (a client not reading) or leave after some bytes.
class SpoolClient : public ExportStream {
 public:
  void start(std::string_view contentType, std::string_view fileName) override {
    std::lock_guard lock(mu_);
    started_ = std::string(contentType) + ";" + std::string(fileName);
  }
  bool write(std::string_view bytes) override {
    std::unique_lock lock(mu_);
    // The first bytes pass; a hold ends by itself after a while, so that a
    // spool that wrongly waits for this client makes the test fail, not hang.
    changed_.wait_until(lock, heldUntil_, [&] { return !held_ || got_.empty(); });
    if (got_.size() >= leaveAfter_) return false;
    got_ += bytes;
    changed_.notify_all();
    return true;
  }
  bool flush() override { return true; }
  void abort() override {
    std::lock_guard lock(mu_);
    abortedAt_ = got_.size();
  }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
    heldUntil_ = std::chrono::steady_clock::now() + 5s;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  void leaveAfter(size_t bytes) { leaveAfter_ = bytes; }
  bool waitFor(size_t bytes) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return got_.size() >= bytes; });
  }

  std::string got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Read once the spool has finished.
  const std::string& started() const { return started_; }
  std::optional<size_t> abortedAt() const { return abortedAt_; }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  std::chrono::steady_clock::time_point heldUntil_;
  size_t leaveAfter_ = SIZE_MAX;
  std::string got_;
  std::string started_;
  std::optional<size_t> abortedAt_;
};

// Rows of varied length, as an export writes them.
std::string csvRows(size_t bytes) {
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) text += std::to_string(i) + ",\"" + std::string(i % 97, 'x') + "\"\n";
  return text;
}

// Writes `text` record by record with a flush every ~32 KiB, as the exports
// do; false when the spool said the client is gone.
bool produce(ExportSpool& spool, std::string_view text) {
  size_t sinceFlush = 0;
  while (!text.empty()) {
    size_t line = text.find('\n') + 1;
    if (!spool.write(text.substr(0, line))) return false;
    text.remove_prefix(line);
    sinceFlush += line;
    if (sinceFlush >= 32 * 1024) {
      sinceFlush = 0;
      if (!spool.flush()) return false;
    }
  }
  return spool.flush();
}

// Descriptors of this process open on files in `dir`.
int openIn(const std::string& dir) {
  int count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(dir + "/")) ++count;
  }
  return count;
}

}  // namespace

TEST(ExportSpool, ProducerFinishesWhileTheClientWaits) {
  testsupport::TempDir tmp;
  std::string dir = tmp.file("spool");
  SpoolClient client;
  client.hold();
  std::string text = csvRows(4 << 20);
  {
    ExportSpool spool(client, {dir, ExportSpool::kMaxBytes});
    spool.start("text/csv", "t.csv");
    // EXPECT, not ASSERT, while the client is held: the spool waits for it when it goes.
    EXPECT_TRUE(spool.write("id,name\n") && spool.flush());
    // The first bytes reach the client while the producer is still at work.
    EXPECT_TRUE(client.waitFor(8));
    // The rest is taken though the client reads nothing.
    EXPECT_TRUE(produce(spool, text));
    EXPECT_EQ(client.got(), "id,name\n");
    // The spool is a file without a name, outside anything the client can name.
    EXPECT_EQ(openIn(dir), 1);
    EXPECT_TRUE(fs::is_empty(dir));
    client.release();
    spool.finish();
    EXPECT_EQ(openIn(dir), 0);
  }
  EXPECT_EQ(client.started(), "text/csv;t.csv");
  EXPECT_TRUE(client.got() == "id,name\n" + text) << client.got().size() << " bytes";
  EXPECT_FALSE(client.abortedAt());
}

TEST(ExportSpool, WithoutRoomTheRestStreamsDirectly) {
  testsupport::TempDir tmp;
  std::ofstream(tmp.file("file")) << "not a folder";
  struct Case {
    const char* name;
    ExportSpool::Options options;
    const char* logged;
  } cases[] = {
      {"past its bound", {tmp.file("spool"), 64 * 1024}, "Export spool full ("},
      {"no folder for it", {tmp.file("file/spool"), ExportSpool::kMaxBytes}, "Export spool: cannot make a file in"},
  };
  // More than the pieces waiting in memory and the small bound together.
  std::string text = csvRows(4 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpoolClient client;
    client.hold();
    // The client starts reading later; until then a full spool holds the producer up.
    std::thread reader([&] {
      std::this_thread::sleep_for(300ms);
      client.release();
    });
    testing::internal::CaptureStderr();
    {
      ExportSpool spool(client, c.options);
      spool.start("text/csv", "t.csv");
      EXPECT_TRUE(produce(spool, text));
      spool.finish();
    }
    std::string log = testing::internal::GetCapturedStderr();
    reader.join();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("streams directly"), std::string::npos) << log;
    EXPECT_TRUE(client.got() == text) << client.got().size() << " bytes";
    EXPECT_FALSE(client.abortedAt());
  }
}

TEST(ExportSpool, FailureAndDepartureNeverLookComplete) {
  testsupport::TempDir tmp;
  {
    // A failure after the first rows: they still go out, then the stream breaks off.
    SpoolClient client;
    client.hold();
    std::string text = csvRows(300 * 1024);
    ExportSpool spool(client, {tmp.path(), ExportSpool::kMaxBytes});
    spool.start("application/json", "t.json");
    EXPECT_TRUE(produce(spool, text));
    EXPECT_TRUE(spool.write("[half a row"));
    spool.abort();
    EXPECT_FALSE(spool.write("more"));
    client.release();
    spool.finish();
    EXPECT_TRUE(client.got() == text + "[half a row") << client.got().size() << " bytes";
    EXPECT_EQ(client.abortedAt(), text.size() + 11);
  }
  {
    // A client that leaves stops the producer within a few pieces.
    SpoolClient client;
    client.leaveAfter(1);
    std::string piece = csvRows(64 * 1024);
    ExportSpool spool(client, {tmp.path(), ExportSpool::kMaxBytes});
    spool.start("text/csv", "t.csv");
    size_t produced = 0;
    while (produced < (size_t{1} << 30) && spool.write(piece) && spool.flush()) produced += piece.size();
    EXPECT_LT(produced, size_t{256} << 20);
    spool.finish();
    EXPECT_FALSE(client.abortedAt());
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_EQ(openIn(tmp.path()), 0);
}
