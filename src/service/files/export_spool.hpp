// A download's bytes on their way to a reader that may be slower than the
// engine.
//
// An export or a dump reads the file through one statement (or one read
// transaction), and in rollback-journal mode a reader blocks every writer's
// commit: fed straight to a slow client, it would hold the file against the
// row edits for as long as the client takes. ExportSpool stands between the
// producer and the reader's stream: the producer's bytes go, at the
// producer's speed, to an unnamed file on disk (the spool), and a thread of
// the spool's own hands them on from there at the reader's speed, from the
// first flushed bytes on. So the producer finishes its statement and gives
// its connection back, and with it the file's lock, as soon as the spool
// holds everything, while the reader still gets its first bytes at once.
//
// The spool file is created unlinked, in the server's temporary folder
// ($TMPDIR or /tmp, under "tessaly-exports", as the uploads waiting to be
// imported), never in a user's folder: it goes with its descriptor, on every
// way out. A reader that keeps up gets the bytes from memory, a few pieces
// at a time, without the file; whenever it has caught up the file is written from
// its start again, so it holds about what the reader has not taken yet. A spool
// that would grow past `maxBytes` (kMaxBytes by default) is given up, as is
// one that cannot be made or written (a full disk): what it holds goes out
// first, then the rest streams directly, the producer again at the reader's
// speed; the log says so.
//
// Threads: the producer calls start/write/flush/abort and then finish, from
// one thread. The reader's stream is used by the spool's thread between
// start() and finish() (or the fall-back), by the producer's thread
// otherwise, never by both at once.
// Memory: about kPieceBytes (or one record, when larger) on each side and
// up to kHandoffPieces pieces handed over between them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "service/files/export_stream.hpp"

namespace tessaly {

class ExportSpool : public ExportStream {
 public:
  // A dump of a large file is about its size; past this the download is
  // streamed directly rather than fill the temporary folder's disk.
  static constexpr int64_t kMaxBytes = int64_t{4} << 30;  // 4 GiB
  static constexpr size_t kPieceBytes = 128 * 1024;
  // Pieces waiting in memory for a reader that keeps up (one stalled in a
  // send): beyond them the bytes go to the file.
  static constexpr size_t kHandoffPieces = 8;
  static constexpr std::chrono::milliseconds kNap{2};

  struct Options {
    std::string dir;  // "" means $TMPDIR or /tmp, under "tessaly-exports"
    int64_t maxBytes = kMaxBytes;
  };

  explicit ExportSpool(ExportStream& reader) : ExportSpool(reader, Options{}) {}
  ExportSpool(ExportStream& reader, Options options);
  // finish(), for a producer that returned early.
  ~ExportSpool() override;
  ExportSpool(const ExportSpool&) = delete;
  ExportSpool& operator=(const ExportSpool&) = delete;

  // Starts the reader's stream, makes the spool file and its thread.
  void start(std::string_view contentType, std::string_view fileName) override;
  // Takes the bytes; false once the reader is gone (the producer stops).
  bool write(std::string_view bytes) override;
  // Puts what was written into the spool, for the reader to get at once.
  bool flush() override;
  // The production failed: the bytes spooled still go out, then finish()
  // breaks the reader's stream off, so it never looks complete.
  void abort() override;

  // After the producer is done (and has given its statement back): waits
  // until the reader has every spooled byte, or is gone, then ends its
  // stream as the producer left it. The spool file is gone after.
  void finish();

 private:
  void drain();
  bool spill();
  bool giveUp(const char* why);
  void stopDrainer();

  ExportStream& reader_;
  Options options_;
  int fd_ = -1;
  bool started_ = false;
  bool direct_ = false;  // no spool (any more): the producer writes to the reader itself
  bool aborted_ = false;
  bool finished_ = false;
  std::string buffer_;  // written, not handed over yet

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> handoff_;  // mu_: pieces for the reader that skip the file
  std::string spare_;                // mu_: a buffer the reader's side is done with
  int64_t end_ = 0;                  // mu_: the file's bytes up to here are written
  int64_t sent_ = 0;                 // mu_: ... and up to here handed to the reader
  bool asleep_ = false;              // mu_: the thread waits to be woken (else it naps, or works)
  bool closing_ = false;             // mu_: nothing more comes; the thread leaves once all is sent
  std::atomic<bool> gone_{false};    // the reader left: the producer may stop
  std::atomic<bool> broken_{false};  // a spooled byte could not be read back
  std::thread drainer_;
};

}  // namespace tessaly
