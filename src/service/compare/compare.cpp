// The summary and the row pages of a comparison (the patch: compare_patch.cpp).
#include "service/compare/compare.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "service/compare/compare_walk.hpp"

namespace tessaly {
namespace {

using compare::Reader;
using compare::SchemaObject;

// Whether the file's first bytes are the engine's header; an empty file is
// an empty database.
Result<bool> looksLikeDatabase(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(ErrorKind::FileNotFound, "file not found", "NOT_FOUND");
  char header[16] = {};
  size_t got = std::fread(header, 1, sizeof header, f);
  std::fclose(f);
  if (got == 0) return true;
  // The literal has 15 characters, so comparing 16 bytes takes in its terminating zero as well. A
  // file of 1 to 15 bytes is refused by the length check before the comparison; one with no bytes
  // has already been accepted above.
  return got == sizeof header && std::memcmp(header, "SQLite format 3", 16) == 0;
}

sqlite::Value diffCellValue(const sqlite::Statement& s, int c) { return s.columnValue(c); }

// Type and name must both match: a table on one side and a view of the same name on the other are
// no pair, so the summary lists one as removed and the other as added. The result points into
// `objects` and is valid only while that vector is unchanged.
const SchemaObject* findSameObject(const std::vector<SchemaObject>& objects, const SchemaObject& like) {
  for (const auto& o : objects) {
    if (o.type == like.type && compare::sameName(o.name, like.name)) return &o;
  }
  return nullptr;
}

// The watch lives on the heap so that its address stays the same when the struct is moved into a
// Result. It is declared first and so destroyed last, after the readers that were begun with it.
struct CompareSides {
  std::unique_ptr<QueryWatch> watch;
  std::optional<Reader> left, right;
  std::vector<SchemaObject> leftSchema, rightSchema;
};

// Both readers begin before either schema is read, and the schemas come through the readers' own
// connections, which the row walks use later too. An early return destroys `sides` and with it
// whatever had begun.
Result<CompareSides> beginCompareSides(sqlite::Database& left, sqlite::Database& right, const CancelScope& scope) {
  CompareSides sides;
  sides.watch = std::make_unique<QueryWatch>(scope);
  auto l = Reader::begin(left, false, *sides.watch);
  if (!l) return fail(l.error().wrap("left"));
  sides.left.emplace(std::move(*l));
  auto r = Reader::begin(right, true, *sides.watch);
  if (!r) return fail(r.error().wrap("right"));
  sides.right.emplace(std::move(*r));
  auto ls = compare::readSchema(sides.left->conn());
  if (!ls) return fail(ls.error().wrap("left"));
  auto rs = compare::readSchema(sides.right->conn());
  if (!rs) return fail(rs.error().wrap("right"));
  sides.leftSchema = std::move(*ls);
  sides.rightSchema = std::move(*rs);
  return sides;
}

// Only these have rows to walk; indexes and triggers are compared by their SQL alone.
bool comparableObject(const SchemaObject& o) { return o.type == "table" || o.type == "view"; }

// The walk of a table or view both sides have.
Result<compare::WalkPlan> planTableWalk(CompareSides& sides, const SchemaObject& l, bool leftDefaults) {
  // The left object's type and name serve for both sides, so callers must first have found its
  // counterpart with findSameObject.
  bool view = l.type == "view";
  auto ls = compare::readShape(sides.left->conn(), l.name, view);
  if (!ls) return fail(ls.error().wrap("left " + l.name));
  auto rs = compare::readShape(sides.right->conn(), l.name, view);
  if (!rs) return fail(rs.error().wrap("right " + l.name));
  return compare::planWalk(l.name, *ls, *rs, leftDefaults);
}

}  // namespace

CompareSide::~CompareSide() {
  // A moved-from side holds no database, hence the test. A destructor cannot return the result of
  // close, so it is dropped.
  if (db_) (void)db_->close();
}

Result<CompareSide> CompareSide::open(const std::string& path, sqlite::Database::Placement allowed) {
  std::error_code ec;
  // With `ec` given, a failed lookup yields false instead of throwing, so a missing path and a
  // folder both end here.
  if (!std::filesystem::is_regular_file(path, ec)) return fail(ErrorKind::FileNotFound, "file not found", "NOT_FOUND");
  auto looks = looksLikeDatabase(path);
  if (!looks) return fail(looks.error());
  if (!*looks) return fail(ErrorKind::InvalidInput, "the file is not an SQLite database", "NOT_A_DATABASE");
  auto db = allowed ? sqlite::Database::open(path, std::move(allowed)) : sqlite::Database::open(path);
  if (!db) return fail(db.error());
  return CompareSide(std::move(*db));
}

// Differing columns count as a difference even when no row differs. With both lists empty, as when
// sameFile is set and nothing was read, the result is true.
bool CompareSummary::same() const {
  return schema.empty() && std::ranges::all_of(tables, [](const TableDifference& t) {
           return t.onlyLeft == 0 && t.onlyRight == 0 && t.changed == 0 && !t.columnsDiffer;
         });
}

Result<CompareSummary> compareDatabases(sqlite::Database& left, sqlite::Database& right, const CancelScope& scope) {
  auto sides = beginCompareSides(left, right, scope);
  if (!sides) return fail(sides.error());
  CompareSummary summary;
  for (const auto& l : sides->leftSchema) {
    const SchemaObject* r = findSameObject(sides->rightSchema, l);
    if (!r) {
      summary.schema.push_back({l.type, l.name, "removed", l.sql, std::nullopt});
    } else if (r->sql != l.sql) {
      summary.schema.push_back({l.type, l.name, "changed", l.sql, r->sql});
    }
  }
  for (const auto& r : sides->rightSchema) {
    // Pairs were handled in the loop above, so this pass adds only what the left lacks.
    if (!findSameObject(sides->leftSchema, r)) summary.schema.push_back({r.type, r.name, "added", std::nullopt, r.sql});
  }
  for (const auto& l : sides->leftSchema) {
    if (!comparableObject(l) || !findSameObject(sides->rightSchema, l)) continue;
    auto plan = planTableWalk(*sides, l, false);
    if (!plan) return fail(plan.error());
    TableDifference diff{l.name};
    diff.matchedBy = plan->matchedBy;
    diff.columnsDiffer = plan->columnsDiffer;
    diff.note = plan->note;
    if (plan->columnsDiffer) {
      diff.sharedColumns = plan->columns;
      // A note from the plan takes precedence over this general one.
      if (diff.note.empty()) diff.note = "the columns differ: rows are compared on the columns both sides have";
    }
    // Adds the event's count, not 1: where rows are matched by content, one event can stand for
    // several equal rows, so a count of 2 raises the total by 2.
    auto walked = compare::merge(*plan, sides->left->conn(), sides->right->conn(), scope, [&](const compare::Event& e) {
      (e.kind == DiffKind::OnlyLeft    ? diff.onlyLeft
       : e.kind == DiffKind::OnlyRight ? diff.onlyRight
                                       : diff.changed) += e.count;
      return true;
    });
    if (!walked) return fail(walked.error());
    summary.tables.push_back(std::move(diff));
  }
  return summary;
}

Result<DiffPage> compareRows(sqlite::Database& left, sqlite::Database& right, const std::string& table, DiffKind kind,
                             int64_t offset, int64_t limit, const CancelScope& scope) {
  auto sides = beginCompareSides(left, right, scope);
  if (!sides) return fail(sides.error());
  const SchemaObject* l = nullptr;
  for (const auto& o : sides->leftSchema) {
    if (comparableObject(o) && o.name == table && findSameObject(sides->rightSchema, o)) l = &o;
  }
  if (!l) return fail(ErrorKind::NotFound, "no table or view " + table + " on both sides", "TABLE_NOT_FOUND");
  auto plan = planTableWalk(*sides, *l, false);
  if (!plan) return fail(plan.error());
  DiffPage page;
  page.matchedBy = plan->matchedBy;
  page.keyColumns = plan->keyColumns;
  page.columns = plan->columns;
  const int keys = static_cast<int>(plan->keyColumns.size());
  // Both statements yield the key columns first, then the compared ones. With 1 key and 3 columns
  // the width is 4, and cells 1 to 3 belong to columns[0] to columns[2].
  const int width = keys + static_cast<int>(plan->columns.size());
  int64_t seen = 0;
  auto walked = compare::merge(*plan, sides->left->conn(), sides->right->conn(), scope, [&](const compare::Event& e) {
    if (e.kind != kind) return true;
    // Offset and limit count events of the wanted kind, whatever their row count. With offset 100
    // and limit 50, events 0 to 99 are skipped, 100 to 149 fill the page, and event 150 sets
    // `more` and ends the walk.
    if (seen++ < offset) return true;
    if (static_cast<int64_t>(page.rows.size()) == limit) {
      page.more = true;
      return false;
    }
    DiffRow row;
    row.count = e.count;
    // A row on one side only has just that side's statement. A changed row has both, and its key
    // is read from the left.
    const sqlite::Statement& s = e.left ? *e.left : *e.right;
    for (int k = 0; k < keys; ++k) row.key.push_back(diffCellValue(s, k));
    if (kind == DiffKind::Changed) {
      for (int c = keys; c < width; ++c) {
        if (compare::compareCells(*e.left, c, *e.right, c) == 0) continue;
        row.changes.push_back({plan->columns[c - keys], diffCellValue(*e.left, c), diffCellValue(*e.right, c)});
      }
    } else {
      for (int c = keys; c < width; ++c) row.values.push_back(diffCellValue(s, c));
    }
    page.rows.push_back(std::move(row));
    return true;
  });
  if (!walked) return fail(walked.error());
  return page;
}

}  // namespace tessaly
