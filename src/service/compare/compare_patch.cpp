// The script that turns the left side into the right one.
//
// Order matters: objects that go or change are dropped first; then tables
// are removed, changed (one added column: ALTER TABLE ADD COLUMN, which
// keeps the table's place and its text as the engine writes it; anything
// else: dropped and made again from the right's statement with every row)
// and added; then per table its deletes, its updates and its inserts, each
// a walk of its own so a value a deleted row held is free before an insert
// takes it; then the sequence counters; then the indexes, triggers and views
// that are new, changed or went with a rebuilt table, so no new trigger
// fires on the script's own rows.
#include <set>

#include "service/compare/compare.hpp"
#include "service/compare/compare_walk.hpp"
#include "service/script/sql_dump.hpp"
#include "service/sqlite/quote.hpp"

namespace tessaly {
namespace {

using compare::Reader;
using compare::SchemaObject;
using sqlite::quoteIdent;

class PatchWriter {
 public:
  PatchWriter(ExportStream& out, const CancelScope& scope) : out_(out), scope_(scope) {}
  // False once the reader is gone or the scope is done.
  bool emit(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() < 64 * 1024) return true;
    return flush();
  }
  bool flush() {
    if (scope_.done()) return false;
    bool ok = out_.write(buffer_);
    buffer_.clear();
    return ok;
  }
  std::string& line() { return line_; }

 private:
  ExportStream& out_;
  const CancelScope& scope_;
  std::string buffer_;
  std::string line_;
};

const SchemaObject* findPatchObject(const std::vector<SchemaObject>& objects, std::string_view type,
                                    std::string_view name) {
  for (const auto& o : objects) {
    if (o.type == type && compare::sameName(o.name, name)) return &o;
  }
  return nullptr;
}

std::string upperCaseOf(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The text of the one column ALTER TABLE ADD COLUMN would add to `left` to
// give `right`: the engine inserts ", <definition>" after the last column
// definition and keeps the rest of the statement.
std::optional<std::string> alterAddedColumn(const std::string& left, const std::string& right) {
  if (right.size() <= left.size() + 2) return std::nullopt;
  size_t extra = right.size() - left.size();
  size_t prefix = 0;
  while (prefix < left.size() && left[prefix] == right[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < left.size() && left[left.size() - 1 - suffix] == right[right.size() - 1 - suffix]) ++suffix;
  for (size_t p = std::min(prefix, left.size()); p + suffix >= left.size(); --p) {
    if (right.compare(p, 2, ", ") == 0) return right.substr(p + 2, extra - 2);
    if (p == 0) break;
  }
  return std::nullopt;
}

struct Patcher {
  Reader& left;
  Reader& right;
  const CancelScope& scope;
  PatchWriter& out;
  bool wrote = false;  // a row or schema statement was written

  bool emit(std::string_view text) {
    wrote = true;
    return out.emit(text);
  }

  Status interrupted() { return fail(ErrorKind::Interrupted, "the patch was broken off"); }

  void appendWhere(std::string& sql, const compare::WalkPlan& plan, const sqlite::Statement& row) {
    sql += " WHERE ";
    for (size_t k = 0; k < plan.keyColumns.size(); ++k) {
      if (k > 0) sql += " AND ";
      sql += plan.matchedBy == "rowid" ? plan.keyColumns[k] : quoteIdent(plan.keyColumns[k]);
      if (row.columnType(static_cast<int>(k)) == sqlite::ColumnType::Null) {
        sql += " IS NULL";
      } else {
        sql += '=';
        appendSqlLiteral(sql, row, static_cast<int>(k));
      }
    }
  }

  std::string insertHead(const std::string& table, const std::vector<std::string>& columns, const char* rowid) {
    std::string head = "INSERT INTO " + quoteIdent(table) + "(";
    if (rowid) head += rowid;
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c > 0 || rowid) head += ',';
      head += quoteIdent(columns[c]);
    }
    return head + ") VALUES(";
  }

  // Inserts every row the right has, for a table made anew.
  Status copyRows(const std::string& table) {
    auto shape = compare::readShape(right.conn(), table, false);
    if (!shape) return fail(shape.error());
    if (shape->columns.empty()) return {};
    const char* rowid = shape->withoutRowid || shape->integerKey ? nullptr : "rowid";
    for (const auto& column : shape->columns) {
      if (compare::sameName(column, "rowid")) rowid = nullptr;
    }
    std::string select = "SELECT ";
    if (rowid) select += "rowid, ";
    for (size_t c = 0; c < shape->columns.size(); ++c) select += (c ? ", " : "") + quoteIdent(shape->columns[c]);
    select += " FROM main." + quoteIdent(table);
    auto rows = right.conn().prepare(select);
    if (!rows) return fail(rows.error());
    std::string head = insertHead(table, shape->columns, rowid);
    while (true) {
      auto more = rows->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      std::string& sql = out.line();
      sql = head;
      for (int c = 0; c < rows->columnCount(); ++c) {
        if (c > 0) sql += ',';
        appendSqlLiteral(sql, *rows, c);
      }
      sql += ");\n";
      if (!emit(sql)) return interrupted();
    }
    return {};
  }

  // The deletes, then the updates, then the inserts of a table both sides have.
  Status patchRows(const compare::WalkPlan& plan) {
    const int keys = static_cast<int>(plan.keyColumns.size());
    const std::string table = quoteIdent(plan.table);
    const char* rowid = plan.matchedBy == "rowid" ? plan.keyColumns[0].c_str() : nullptr;
    const std::string head = insertHead(plan.table, plan.columns, rowid);
    for (DiffKind pass : {DiffKind::OnlyLeft, DiffKind::Changed, DiffKind::OnlyRight}) {
      bool broken = false;
      auto walked = compare::merge(plan, left.conn(), right.conn(), scope, [&](const compare::Event& e) {
        if (e.kind != pass) return true;
        std::string& sql = out.line();
        if (pass == DiffKind::OnlyLeft) {
          sql = "DELETE FROM " + table;
          appendWhere(sql, plan, *e.left);
          sql += ";\n";
        } else if (pass == DiffKind::Changed) {
          sql = "UPDATE " + table + " SET ";
          bool first = true;
          for (int c = keys; c < keys + static_cast<int>(plan.columns.size()); ++c) {
            if (compare::compareCells(*e.left, c, *e.right, c) == 0) continue;
            if (!first) sql += ", ";
            first = false;
            sql += quoteIdent(plan.columns[c - keys]) + '=';
            appendSqlLiteral(sql, *e.right, c);
          }
          appendWhere(sql, plan, *e.right);
          sql += ";\n";
        } else {
          sql = head;
          int from = rowid ? 0 : keys;
          for (int c = from; c < keys + static_cast<int>(plan.columns.size()); ++c) {
            if (c > from) sql += ',';
            appendSqlLiteral(sql, *e.right, c);
          }
          sql += ");\n";
        }
        broken = !emit(sql);
        return !broken;
      });
      if (!walked) return fail(walked.error());
      if (broken) return interrupted();
    }
    return {};
  }

  // Rewrites the AUTOINCREMENT counters when they differ, or when the
  // script's inserts may have moved them.
  Status sequences(bool leftHas, bool rightHas) {
    if (!rightHas) return {};
    compare::WalkPlan plan;
    plan.table = "sqlite_sequence";
    plan.matchedBy = "content";
    plan.columns = {"name", "seq"};
    plan.leftSql =
        leftHas ? "SELECT name, seq, 1 FROM main.sqlite_sequence ORDER BY rowid" : "SELECT NULL, NULL, 1 WHERE 0";
    plan.rightSql = "SELECT name, seq, 1 FROM main.sqlite_sequence ORDER BY rowid";
    // Ordered by rowid, not by content: any difference, order included, rewrites.
    bool differs = wrote;
    if (!differs) {
      auto walked = compare::merge(plan, left.conn(), right.conn(), scope, [&](const compare::Event&) {
        differs = true;
        return false;
      });
      if (!walked) return fail(walked.error());
    }
    if (!differs) return {};
    if (!emit("DELETE FROM sqlite_sequence;\n")) return interrupted();
    return copyRows("sqlite_sequence");
  }
};

// A damaged right side is found before the first byte goes out, so the
// caller reads its error rather than a script broken off halfway.
Status checkIntact(sqlite::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA quick_check");
  if (!stmt) return fail(stmt.error());
  auto more = stmt->step();
  if (!more) return fail(more.error());
  if (*more && stmt->columnText(0) != "ok") {
    return fail(ErrorKind::Corrupt, "database disk image is malformed: " + std::string(stmt->columnText(0)));
  }
  return {};
}

Result<bool> hasSequenceTable(sqlite::Connection& conn) {
  auto stmt = conn.prepare("SELECT 1 FROM sqlite_schema WHERE name = 'sqlite_sequence'");
  if (!stmt) return fail(stmt.error());
  auto more = stmt->step();
  if (!more) return fail(more.error());
  return *more;
}

}  // namespace

Status writePatch(sqlite::Database& leftDb, sqlite::Database& rightDb, const std::string& fileName,
                  const CancelScope& scope, ExportStream& stream) {
  QueryWatch watch(scope);
  auto left = Reader::begin(leftDb, false, watch);
  if (!left) return fail(left.error().wrap("left"));
  auto right = Reader::begin(rightDb, true, watch);
  if (!right) return fail(right.error().wrap("right"));
  auto ls = compare::readSchema(left->conn());
  if (!ls) return fail(ls.error().wrap("left"));
  auto rs = compare::readSchema(right->conn());
  if (!rs) return fail(rs.error().wrap("right"));
  if (auto intact = checkIntact(right->conn()); !intact) return fail(intact.error().wrap("right"));
  auto leftSeq = hasSequenceTable(left->conn());
  if (!leftSeq) return fail(leftSeq.error());
  auto rightSeq = hasSequenceTable(right->conn());
  if (!rightSeq) return fail(rightSeq.error());

  stream.start("text/plain; charset=utf-8", fileName);
  PatchWriter out(stream, scope);
  Patcher patch{*left, *right, scope, out};
  auto broken = [&](const Error& e) -> Status {
    stream.abort();
    return fail(e);
  };
  if (!out.emit("-- Turns the left database into the right one.\nPRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n"))
    return broken(Error(ErrorKind::Interrupted, "the patch was broken off"));

  std::set<std::string> rebuilt;  // lower-cased names of tables made anew
  std::vector<compare::WalkPlan> plans;
  std::string sql;
  // Views, indexes and triggers that go or change.
  for (const auto& l : *ls) {
    if (l.type == "table") continue;
    const SchemaObject* r = findPatchObject(*rs, l.type, l.name);
    if (r && r->sql == l.sql) continue;
    if (!patch.emit("DROP " + upperCaseOf(l.type) + " IF EXISTS " + quoteIdent(l.name) + ";\n"))
      return broken(Error(ErrorKind::Interrupted, "the patch was broken off"));
  }
  for (const auto& l : *ls) {
    if (l.type != "table") continue;
    const SchemaObject* r = findPatchObject(*rs, "table", l.name);
    if (!r) {
      sql = "DROP TABLE " + quoteIdent(l.name) + ";\n";
    } else if (r->sql == l.sql) {
      auto shapeL = compare::readShape(left->conn(), l.name, false);
      if (!shapeL) return broken(shapeL.error());
      auto shapeR = compare::readShape(right->conn(), l.name, false);
      if (!shapeR) return broken(shapeR.error());
      plans.push_back(compare::planWalk(l.name, *shapeL, *shapeR, true));
      continue;
    } else {
      auto shapeL = compare::readShape(left->conn(), l.name, false);
      if (!shapeL) return broken(shapeL.error());
      auto shapeR = compare::readShape(right->conn(), l.name, false);
      if (!shapeR) return broken(shapeR.error());
      auto added = alterAddedColumn(l.sql, r->sql);
      bool oneMore = shapeR->columns.size() == shapeL->columns.size() + 1 &&
                     std::equal(shapeL->columns.begin(), shapeL->columns.end(), shapeR->columns.begin()) &&
                     shapeL->key == shapeR->key && shapeL->withoutRowid == shapeR->withoutRowid;
      if (added && oneMore && !shapeL->view) {
        sql = "ALTER TABLE " + quoteIdent(l.name) + " ADD COLUMN " + *added + ";\n";
        plans.push_back(compare::planWalk(l.name, *shapeL, *shapeR, true));
      } else {
        sql = "DROP TABLE " + quoteIdent(l.name) + ";\n" + r->sql + ";\n";
        rebuilt.insert(l.name);
        std::string key = l.name;
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rebuilt.insert(key);
      }
    }
    if (!patch.emit(sql)) return broken(Error(ErrorKind::Interrupted, "the patch was broken off"));
  }
  for (const auto& r : *rs) {
    if (r.type != "table" || findPatchObject(*ls, "table", r.name)) continue;
    if (!patch.emit(r.sql + ";\n")) return broken(Error(ErrorKind::Interrupted, "the patch was broken off"));
    rebuilt.insert(r.name);
  }
  // Rows: the tables made anew get all of the right's rows, the others their differences.
  for (const auto& r : *rs) {
    if (r.type != "table" || !rebuilt.contains(r.name)) continue;
    if (auto copied = patch.copyRows(r.name); !copied) return broken(copied.error());
  }
  for (const auto& plan : plans) {
    if (auto rows = patch.patchRows(plan); !rows) return broken(rows.error());
  }
  if (auto seq = patch.sequences(*leftSeq, *rightSeq); !seq) return broken(seq.error());
  for (const auto& r : *rs) {
    if (r.type == "table") continue;
    const SchemaObject* l = findPatchObject(*ls, r.type, r.name);
    std::string owner = r.table;
    for (auto& c : owner) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool lost = r.type != "view" && rebuilt.contains(owner);
    if (l && l->sql == r.sql && !lost) continue;
    if (!patch.emit(r.sql + ";\n")) return broken(Error(ErrorKind::Interrupted, "the patch was broken off"));
  }
  if (!out.emit("COMMIT;\n") || !out.flush()) return broken(Error(ErrorKind::Interrupted, "the patch was broken off"));
  return {};
}

}  // namespace tessaly
