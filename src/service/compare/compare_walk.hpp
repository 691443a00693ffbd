// The pieces the summary, the row pages and the patch share: one read
// transaction per side, the schema of each side, how a table's rows are
// matched, and the merge of two ordered row streams.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/compare/compare.hpp"
#include "service/rows/query_watch.hpp"
#include "service/sqlite/database.hpp"

namespace tessaly::compare {

// A lease reading one state of its file until destroyed. `readOnly` makes
// the connection refuse every change (the other side's pool only: the
// setting would otherwise outlive the lease).
class Reader {
 public:
  [[nodiscard]] static Result<Reader> begin(sqlite::Database& db, bool readOnly, QueryWatch& watch);
  Reader(Reader&& other) noexcept : lease_(std::move(other.lease_)), live_(std::exchange(other.live_, false)) {}
  Reader& operator=(Reader&&) = delete;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();
  sqlite::Connection& conn() const { return lease_.conn(); }

 private:
  explicit Reader(sqlite::Lease lease) : lease_(std::move(lease)) {}
  sqlite::Lease lease_;
  bool live_ = true;  // false once moved from: the lease is gone
};

struct SchemaObject {
  std::string type, name, table, sql;
};

// The user's objects (not sqlite_*), in the order they were made.
[[nodiscard]] Result<std::vector<SchemaObject>> readSchema(sqlite::Connection& conn);

struct TableShape {
  std::vector<std::string> columns;   // table_info order; generated columns left out
  std::vector<std::string> defaults;  // each column's default expression, "" for none
  std::vector<std::string> key;       // primary key columns in key order
  bool withoutRowid = false;
  bool view = false;
  bool integerKey = false;  // a rowid table whose key is an INTEGER PRIMARY KEY (the rowid itself)
};
[[nodiscard]] Result<TableShape> readShape(sqlite::Connection& conn, const std::string& name, bool view);

// How one table is walked on both sides: the result columns are the key
// (keyCount of them) and then the compared columns; for "content" every
// column is the order and a last one the row's count.
struct WalkPlan {
  std::string table;
  std::string matchedBy;                 // "key", "rowid", "content"
  std::vector<std::string> keyColumns;   // names as written in SQL (the rowid's alias for "rowid")
  std::vector<std::string> columns;      // compared columns, by the right side's names
  std::vector<std::string> leftColumns;  // the left side's expression for each compared column
  bool columnsDiffer = false;
  bool keepRowid = false;  // inserts name the rowid (rows matched by it)
  std::string note;
  std::string leftSql, rightSql;
};

// The plan for a table present on both sides. `leftDefaults`: columns only
// the right has are compared with the left's default for them (the patch
// after ALTER TABLE ADD COLUMN); otherwise only shared columns are compared.
WalkPlan planWalk(const std::string& table, const TableShape& left, const TableShape& right, bool leftDefaults);

// One row of one side: the statement positioned on it.
struct Event {
  DiffKind kind;
  sqlite::Statement* left = nullptr;   // on the row for OnlyLeft and Changed
  sqlite::Statement* right = nullptr;  // on the row for OnlyRight and Changed
  int64_t count = 1;                   // "content": surplus of this side
};

// Walks both sides in lockstep, calling `each` for every difference until it
// returns false. ErrorKind::Interrupted once `scope` is done.
[[nodiscard]] Status merge(const WalkPlan& plan, sqlite::Connection& left, sqlite::Connection& right,
                           const CancelScope& scope, const std::function<bool(const Event&)>& each);

// Orders two values as the engine's ORDER BY with the binary collation.
int compareCells(const sqlite::Statement& a, int i, const sqlite::Statement& b, int j);

bool sameName(std::string_view a, std::string_view b);

}  // namespace tessaly::compare
