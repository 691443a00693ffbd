// An open database file: a pool of SQLite connections to one path.
//
// Safe for concurrent use. Every operation borrows a connection (a Lease)
// and gives it back when done; several operations run at once on different
// connections, with SQLite's file locking deciding between writers. There is
// no upper limit on open connections; up to kMaxIdle idle ones are kept for
// reuse and the rest are closed when given back.
//
// Typical use:
//   auto db = Database::open(path);           // Result<std::shared_ptr<Database>>
//   auto rows = (*db)->query("SELECT a FROM t WHERE b = ?", {int64_t{1}});
//   while (auto more = rows->next()) { if (!*more) break; ... rows->stmt().columnInt(0) ... }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/sqlite/connection.hpp"
#include "service/sqlite/interrupter.hpp"
#include "service/sqlite/statement.hpp"
#include "service/sqlite/value.hpp"
#include "service/sqlite/write_gate.hpp"
#include "util/error.hpp"

namespace tessaly::sqlite {

class Database;

// A borrowed connection; gives it back to its pool when destroyed. Move-only.
// Any Statement prepared on it must be destroyed first.
class Lease {
 public:
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Connection& conn() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  // Stops this lease's statements from another thread; see interrupter.hpp.
  // Keep the shared_ptr in a cancel registry as long as you like.
  const std::shared_ptr<Interrupter>& interrupter() const { return interrupter_; }

 private:
  friend class Database;
  Lease(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn);
  void giveBack();

  std::shared_ptr<Database> db_;
  std::unique_ptr<Connection> conn_;
  std::shared_ptr<Interrupter> interrupter_;
};

// A query in progress: owns its lease and its statement, and finalises the
// statement before the lease goes back, on every way out. Move-only.
class Rows {
 public:
  // Steps to the next row: true when stmt() holds a row, false at the end.
  [[nodiscard]] Result<bool> next();
  Statement& stmt() { return stmt_; }
  Lease& lease() { return lease_; }
  const std::shared_ptr<Interrupter>& interrupter() const { return lease_.interrupter(); }

  Rows(Rows&&) noexcept = default;
  // Assigning would give the old lease back before finalising the old
  // statement; destroy and construct instead.
  Rows& operator=(Rows&&) = delete;

 private:
  friend class Database;
  Rows(Lease lease, Statement stmt) : lease_(std::move(lease)), stmt_(std::move(stmt)) {}

  Lease lease_;  // declared first: destroyed after stmt_
  Statement stmt_;
};

struct PoolStats {
  size_t open = 0;  // connections open, leased or idle
  size_t idle = 0;
};

// What a cache needs to know of the file's state: equal stamps taken from one
// Database mean nothing was committed to the file in between, by this server
// (its write gate) or by any other connection or program (SQLite's
// data_version, as seen from a connection that stays open for this purpose).
struct ChangeStamp {
  uint64_t gate = 0;
  int64_t data = 0;
  bool operator==(const ChangeStamp&) const = default;
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  // Idle connections kept: a connection opened per request (and its schema
  // read) cost a concurrent page load a quarter of its time with 2.
  static constexpr size_t kMaxIdle = 4;
  // How long a row edit waits for the file's other changes (and a save) to finish.
  static constexpr std::chrono::seconds kWriteWait{30};

  // Opens the file at `path` read-write, creating it when missing (its
  // directory must exist), and keeps that first connection idle. The path is
  // a plain file name: no part of it is read as connection options. Fails
  // with the engine's message ("unable to open database file"). A file that is
  // not a database opens fine; its first statement fails.
  [[nodiscard]] static Result<std::shared_ptr<Database>> open(const std::string& path);

  // open() for a file that must stay where `allowed` says: every connection
  // the pool opens, the first included, is refused (ErrorKind::PathTraversal)
  // unless the kernel's path of the file it has open passes `allowed`, so a
  // link in the path swapped after it was checked cannot lead a later
  // connection to another file.
  using Placement = std::function<bool(const std::string& realPath)>;
  [[nodiscard]] static Result<std::shared_ptr<Database>> open(const std::string& path, Placement allowed);

  struct PrivateTag {};
  Database(PrivateTag, std::string path, std::shared_ptr<WriteGate> gate)
      : path_(std::move(path)), gate_(std::move(gate)) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Borrows an idle connection or opens a new one. After close(): fails with
  // ErrorKind::Closed "sql: database is closed".
  [[nodiscard]] Result<Lease> acquire();

  // Marks the handle closed and closes idle connections at once; a leased
  // connection is closed when its holder gives it back, so an operation in
  // progress finishes. Closing twice is fine.
  Status close();

  // Prepares the first statement of `sql` (any later statements are ignored),
  // binds `params` and returns it ready for next(). The statement runs when
  // next() is called.
  [[nodiscard]] Result<Rows> query(std::string_view sql, const std::vector<Value>& params = {});

  // Runs the first statement of `sql` with `params` to completion.
  [[nodiscard]] Result<ExecResult> exec(std::string_view sql, const std::vector<Value>& params = {});

  // exec() for a change of the file: holds the file's write gate while it
  // runs, waiting for it up to kWriteWait or until `stop` (may be null) says
  // to give up (the errors of WriteGate::enter).
  [[nodiscard]] Result<ExecResult> write(std::string_view sql, const std::vector<Value>& params,
                                         const std::function<bool()>& stop = nullptr);

  // Replaces the file's content with that of the database file at `source`
  // (Connection::copyFrom), then empties a write-ahead log into the file.
  // The caller holds the write gate.
  [[nodiscard]] Status replaceContent(const std::string& source);

  // The file's current change stamp. Cheap (one PRAGMA on a connection kept
  // for it). Take it before reading what is to be cached under it: a commit
  // during the read then shows as a newer stamp at the next look.
  [[nodiscard]] Result<ChangeStamp> changeStamp();

  // A number no other Database of this process has: with a stamp, it names
  // one state of one file for caches.
  uint64_t serial() const { return serial_; }

  // Whether the connections lent from now on enforce foreign keys (off, the
  // engine's default, until set). Safe from any thread.
  void setForeignKeys(bool on) { foreignKeys_.store(on); }
  bool foreignKeys() const { return foreignKeys_.load(); }

  // The write gate shared by every handle open on this file.
  WriteGate& gate() const { return *gate_; }

  const std::string& path() const { return path_; }
  PoolStats stats() const;

 private:
  friend class Lease;
  void giveBack(std::unique_ptr<Connection> conn);
  Result<std::unique_ptr<Connection>> connect() const;

  const std::string path_;
  std::shared_ptr<WriteGate> gate_;  // set once by open(), before the handle is shared
  const uint64_t serial_ = nextSerial();
  std::atomic<bool> foreignKeys_{false};
  Placement allowed_;  // set once, before the handle is shared
  static uint64_t nextSerial();
  std::mutex watchMu_;  // guards watch_ and its use; taken before mu_, never the other way round
  std::unique_ptr<Connection> watch_;
  mutable std::mutex mu_;  // guards everything below; never held during SQLite work
  bool closed_ = false;
  size_t open_ = 0;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace tessaly::sqlite
