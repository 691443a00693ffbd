#include "service/sqlite/database.hpp"

#include <atomic>
#include <utility>

#include "service/sqlite/open_check.hpp"

namespace tessaly::sqlite {
namespace {

Error closedError() { return Error(ErrorKind::Closed, "sql: database is closed"); }

}  // namespace

// ---- Lease ----

Lease::Lease(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn)
    : db_(std::move(db)), conn_(std::move(conn)), interrupter_(std::make_shared<Interrupter>()) {
  interrupter_->arm(conn_->raw());
  conn_->interrupter_ = interrupter_.get();
  // Set on every loan: a console statement may have switched it on the last one.
  conn_->enforceForeignKeys(db_->foreignKeys());
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    giveBack();
    db_ = std::move(other.db_);
    conn_ = std::move(other.conn_);
    interrupter_ = std::move(other.interrupter_);
  }
  return *this;
}

Lease::~Lease() { giveBack(); }

void Lease::giveBack() {
  if (!conn_) return;
  // Disarm first: once it returns, no interrupt() of this lease can touch
  // the connection, which may be closed or leased to someone else next.
  interrupter_->disarm();
  conn_->interrupter_ = nullptr;
  conn_->resetLimits();
  db_->giveBack(std::move(conn_));
  db_.reset();
}

// ---- Rows ----

Result<bool> Rows::next() {
  // The engine forgets an interrupt that came before the statement started.
  if (lease_.interrupter()->interrupted()) return fail(ErrorKind::Interrupted, "interrupted");
  return stmt_.step();
}

// ---- Database ----

Result<std::shared_ptr<Database>> Database::open(const std::string& path) { return open(path, nullptr); }

Result<std::unique_ptr<Connection>> Database::connect() const {
  auto conn = Connection::open(path_);
  if (!conn || !allowed_) return conn;
  std::string real = openedMainPath((*conn)->raw());
  if (real.empty() || !allowed_(real)) {
    return fail(ErrorKind::PathTraversal, "path traversal detected: " + path_ + " now leads outside the user's folder");
  }
  return conn;
}

Result<std::shared_ptr<Database>> Database::open(const std::string& path, Placement allowed) {
  // The file exists once the first connection is open, so every name for it
  // resolves to one gate.
  auto db = std::make_shared<Database>(PrivateTag{}, path, nullptr);
  db->allowed_ = std::move(allowed);
  auto conn = db->connect();
  if (!conn) return std::unexpected(conn.error());
  db->gate_ = WriteGate::forFile(path);
  db->open_ = 1;
  db->idle_.push_back(std::move(*conn));
  return db;
}

Database::~Database() = default;

uint64_t Database::nextSerial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Result<ChangeStamp> Database::changeStamp() {
  // The gate first: a change of ours that ends between the two reads moves both.
  ChangeStamp stamp{gate_->generation(), 0};
  std::lock_guard watchLock(watchMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(closedError());
  }
  if (!watch_) {
    auto conn = connect();
    if (!conn) return std::unexpected(conn.error());
    watch_ = std::move(*conn);
  }
  auto stmt = watch_->prepare("PRAGMA data_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(ErrorKind::Internal, "data_version: no row");
  stamp.data = stmt->columnInt(0);
  return stamp;
}  // no lease can be alive: each holds a shared_ptr to us

Result<Lease> Database::acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(closedError());
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(conn));
    }
    ++open_;
  }
  auto conn = connect();
  std::lock_guard lock(mu_);
  if (!conn) {
    --open_;
    return std::unexpected(conn.error());
  }
  if (closed_) {
    --open_;
    return std::unexpected(closedError());  // `conn` closes on return
  }
  return Lease(shared_from_this(), std::move(*conn));
}

void Database::giveBack(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mu_);
    // A connection left inside a transaction would hold its locks while
    // idle, blocking every other writer; closing it rolls the transaction back.
    bool keep = !closed_ && !conn->inTransaction() && !conn->usedByUser() && idle_.size() < kMaxIdle;
    if (keep) {
      idle_.push_back(std::move(conn));
      return;
    }
    --open_;
  }
  conn.reset();
}

Status Database::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  std::lock_guard watchLock(watchMu_);
  watch_.reset();
  return {};  // sqlite3_close_v2 cannot fail on a connection without statements
}

Result<Rows> Database::query(std::string_view sql, const std::vector<Value>& params) {
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  auto stmt = (*lease)->prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = stmt->bindAll(params); !st) return std::unexpected(st.error());
  return Rows(std::move(*lease), std::move(*stmt));
}

Result<ExecResult> Database::exec(std::string_view sql, const std::vector<Value>& params) {
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  ExecResult result;
  {
    auto stmt = (*lease)->prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = stmt->bindAll(params); !st) return std::unexpected(st.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
    }
    result = ExecResult{(*lease)->changes(), (*lease)->lastInsertRowId()};
  }
  return result;
}

Result<ExecResult> Database::write(std::string_view sql, const std::vector<Value>& params,
                                   const std::function<bool()>& stop) {
  auto hold = gate_->enter(WriteGate::Clock::now() + kWriteWait, stop);
  if (!hold) return std::unexpected(hold.error());
  return exec(sql, params);
}

Status Database::replaceContent(const std::string& source) {
  auto from = Connection::open(source);
  if (!from) return std::unexpected(from.error());
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  if (auto copied = (*lease)->copyFrom(**from); !copied) return copied;
  (*lease)->checkpoint();
  return {};
}

PoolStats Database::stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{open_, idle_.size()};
}

}  // namespace tessaly::sqlite
