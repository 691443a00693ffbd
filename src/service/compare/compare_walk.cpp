/*
 * Finds the differences between two databases by walking sorted rows side by side, so no table has
 * to be held in memory. The schema and shape readers collect what each side declares, planWalk
 * turns two shapes into a pair of SELECTs with the same column layout, and merge steps both and
 * hands each difference to a callback. The SELECTs have to sort as compareCells does, because
 * merge concludes from a single comparison that the other side lacks a row. A Reader keeps its
 * connection in one transaction, so successive walks see the same data.
 */
#include "service/compare/compare_walk.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "service/sqlite/quote.hpp"

namespace tessaly::compare {
namespace {

using sqlite::ColumnType;
using sqlite::quoteIdent;

// The order SQLite sorts storage classes in. Integer and Float share a rank, so 1 and 1.0 are
// compared by value and not told apart by type.
int rank(ColumnType t) {
  switch (t) {
    case ColumnType::Null: return 0;
    case ColumnType::Integer:
    case ColumnType::Float: return 1;
    case ColumnType::Text: return 2;
    case ColumnType::Blob: return 3;
  }
  return 0;
}

// An integer against a real, exactly (no rounding of the integer to a double).
int compareIntReal(int64_t i, double r) {
  // The limits are -2^63 and 2^63, both exact as doubles. The lower one fits an int64_t and the
  // upper one does not, hence < here and >= below; casting a value outside them would be
  // undefined.
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  // The cast cuts toward zero and the fraction decides a tie. For 3 against 3.5 whole is 3 and
  // rest 0.5, giving -1; for -3 against -3.5 rest is -0.5, giving 1.
  auto whole = static_cast<int64_t>(r);
  if (i != whole) return i < whole ? -1 : 1;
  double rest = r - static_cast<double>(whole);
  return rest > 0 ? -1 : rest < 0 ? 1 : 0;
}

// Matches SQLite's BINARY collation: unsigned bytes first, then length, so "ab" sorts before
// "abc".
int compareBytes(std::string_view a, std::string_view b) {
  int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::any_of(names, [&](const std::string& n) { return sameName(n, name); });
}

// The suffix follows every item, not just the last: a and b with " COLLATE BINARY" become "a
// COLLATE BINARY, b COLLATE BINARY".
std::string joined(const std::vector<std::string>& items, std::string_view suffix = "") {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
    out += suffix;
  }
  return out;
}

}  // namespace

bool sameName(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// Gives -1, 0 or 1 in the order the plans sort by. Two NULLs count as equal, unlike with = in SQL,
// so rows with NULL in a key can still be paired.
int compareCells(const sqlite::Statement& a, int i, const sqlite::Statement& b, int j) {
  ColumnType ta = a.columnType(i), tb = b.columnType(j);
  // Past this line the ranks are equal, so the two types can differ only as Integer against Float,
  // and switching on ta alone is enough.
  if (int ra = rank(ta), rb = rank(tb); ra != rb) return ra < rb ? -1 : 1;
  switch (ta) {
    case ColumnType::Null: return 0;
    case ColumnType::Integer:
    case ColumnType::Float:
      if (ta == ColumnType::Integer && tb == ColumnType::Integer) {
        int64_t x = a.columnInt(i), y = b.columnInt(j);
        return x == y ? 0 : x < y ? -1 : 1;
      }
      if (ta == ColumnType::Integer) return compareIntReal(a.columnInt(i), b.columnDouble(j));
      // The helper takes the integer first, so the sides are swapped and the sign turned back.
      if (tb == ColumnType::Integer) return -compareIntReal(b.columnInt(j), a.columnDouble(i));
      {
        double x = a.columnDouble(i), y = b.columnDouble(j);
        return x == y ? 0 : x < y ? -1 : 1;
      }
    case ColumnType::Text: return compareBytes(a.columnText(i), b.columnText(j));
    case ColumnType::Blob: return compareBytes(a.columnBlob(i), b.columnBlob(j));
  }
  return 0;
}

Result<Reader> Reader::begin(sqlite::Database& db, bool readOnly, QueryWatch& watch) {
  auto lease = db.acquire();
  if (!lease) return fail(lease.error());
  // The interrupter is handed over before any SQL runs on this connection.
  watch.watch(lease->interrupter());
  Reader reader(std::move(*lease));
  if (readOnly) {
    if (auto set = reader.conn().execScript("PRAGMA query_only=1"); !set) return fail(set.error());
  }
  // A plain BEGIN is deferred: the first read fixes the state that later reads in this transaction
  // see.
  if (auto begun = reader.conn().execScript("BEGIN"); !begun) return fail(begun.error());
  return reader;
}

Reader::~Reader() {
  // Runs before lease_ is destroyed, so the connection is not given up with a transaction open.
  // The inTransaction test covers a begin() that failed before its BEGIN; a destructor has no way
  // to report a failed ROLLBACK.
  if (live_ && lease_.conn().inTransaction()) (void)lease_.conn().execScript("ROLLBACK");
}

Result<std::vector<SchemaObject>> readSchema(sqlite::Connection& conn) {
  // Automatic indexes have no sql and are left out. The underscore is a LIKE wildcard, so it is
  // escaped to match only names starting with "sqlite_"; that drops sqlite_sequence too, which
  // writePatch handles apart. writePatch also emits objects in this rowid order.
  auto stmt = conn.prepare(
      "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' ORDER BY rowid");
  if (!stmt) return fail(stmt.error());
  std::vector<SchemaObject> objects;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    objects.push_back({std::string(stmt->columnText(0)), std::string(stmt->columnText(1)),
                       std::string(stmt->columnText(2)), std::string(stmt->columnText(3))});
  }
  return objects;
}

Result<TableShape> readShape(sqlite::Connection& conn, const std::string& name, bool view) {
  TableShape shape;
  shape.view = view;
  auto info = conn.prepare("SELECT name, type, pk, dflt_value FROM pragma_table_info(?1) ORDER BY cid");
  if (!info) return fail(info.error());
  if (auto bound = info->bind(1, name); !bound) return fail(bound.error());
  std::vector<std::pair<int64_t, std::string>> keyed;
  std::string keyType;
  while (true) {
    auto more = info->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    shape.columns.emplace_back(info->columnText(0));
    // An empty string stands for no default. It cannot be mixed up with DEFAULT '', whose
    // expression text is the two quote characters.
    shape.defaults.emplace_back(info->columnType(3) == ColumnType::Null ? "" : std::string(info->columnText(3)));
    // pk is the column's place in the primary key, counted from 1, and 0 outside it.
    if (int64_t pk = info->columnInt(2); pk > 0 && !view) {
      keyed.emplace_back(pk, std::string(info->columnText(0)));
      keyType = lower(info->columnText(1));
    }
  }
  // Puts the key in its declared order, not table order: with columns a, b and PRIMARY KEY(b, a)
  // the pairs (2, a), (1, b) become b, a.
  std::ranges::sort(keyed);
  for (auto& [pos, column] : keyed) shape.key.push_back(std::move(column));
  if (!view) {
    // Limited to main because a temp or attached table may have the same name.
    auto list = conn.prepare("SELECT wr FROM pragma_table_list(?1) WHERE schema = 'main'");
    if (!list) return fail(list.error());
    if (auto bound = list->bind(1, name); !bound) return fail(bound.error());
    auto more = list->step();
    if (!more) return fail(more.error());
    shape.withoutRowid = *more && list->columnInt(0) != 0;
  }
  // Only a single key column typed exactly INTEGER, in any case, is an alias of the rowid; INT is
  // not. keyType holds the last key column read, which is the right one because the size is 1.
  shape.integerKey = !view && !shape.withoutRowid && shape.key.size() == 1 && keyType == "integer";
  return shape;
}

WalkPlan planWalk(const std::string& table, const TableShape& left, const TableShape& right, bool leftDefaults) {
  WalkPlan plan;
  plan.table = table;
  for (size_t c = 0; c < right.columns.size(); ++c) {
    const std::string& column = right.columns[c];
    // Columns are paired by name in the right's order, so a moved column is still compared with
    // its counterpart. Columns that only the left has never enter the plan.
    auto at = std::ranges::find_if(left.columns, [&](const std::string& n) { return sameName(n, column); });
    if (at != left.columns.end()) {
      plan.columns.push_back(column);
      plan.leftColumns.push_back(quoteIdent(*at));
    } else if (leftDefaults) {
      plan.columns.push_back(column);
      // Stands in for the value ALTER TABLE ADD COLUMN gives existing rows. With DEFAULT 5 the
      // left selects (5), so a right row holding 5 there needs no UPDATE.
      plan.leftColumns.push_back(right.defaults[c].empty() ? "NULL" : "(" + right.defaults[c] + ")");
    }
  }
  plan.columnsDiffer = left.columns.size() != right.columns.size() || plan.columns.size() != right.columns.size() ||
                       !std::ranges::equal(left.columns, right.columns, sameName);
  // The key must have the same columns in the same order on both sides; a table without a key
  // never qualifies.
  bool sameKey = !left.key.empty() && std::ranges::equal(left.key, right.key, sameName) &&
                 std::ranges::all_of(left.key, [&](const std::string& k) { return contains(plan.columns, k); });
  std::string from = " FROM main." + quoteIdent(table);
  // Views have neither key nor rowid, and a WITHOUT ROWID table has no rowid to fall back on when
  // the keys differ.
  if (left.view || right.view || (!sameKey && (left.withoutRowid || right.withoutRowid))) {
    plan.matchedBy = "content";
    if (!left.view && !right.view) plan.note = "the sides have different keys: rows are matched by their content";
    if (plan.columns.empty()) {
      // Nothing in common: only the number of rows can be compared.
      plan.leftSql = plan.rightSql = "SELECT count(*)" + from;
      return plan;
    }
    std::vector<std::string> order;
    for (const auto& column : plan.columns) order.push_back(quoteIdent(column));
    // Grouping folds duplicate rows into one with its count. BINARY overrides a column's own
    // collation; under NOCASE 'a' and 'A' would fall into one group and the order would no longer
    // fit compareCells.
    std::string leftOrder = joined(plan.leftColumns, " COLLATE BINARY");
    std::string rightOrder = joined(order, " COLLATE BINARY");
    plan.leftSql = "SELECT " + joined(plan.leftColumns) + ", count(*)" + from + " GROUP BY " + leftOrder +
                   " ORDER BY " + leftOrder;
    plan.rightSql =
        "SELECT " + joined(order) + ", count(*)" + from + " GROUP BY " + rightOrder + " ORDER BY " + rightOrder;
    return plan;
  }
  std::vector<std::string> keyExprs;
  std::string order;
  if (sameKey) {
    plan.matchedBy = "key";
    for (const auto& k : right.key) {
      // The right's spelling serves both SELECTs, since SQLite ignores case in column names.
      plan.keyColumns.push_back(k);
      keyExprs.push_back(quoteIdent(k));
    }
    // The rowid needs no collation, and one would hide its order from the planner.
    order = left.integerKey && right.integerKey ? joined(keyExprs) : joined(keyExprs, " COLLATE BINARY");
  } else {
    plan.matchedBy = "rowid";
    if (!left.key.empty() || !right.key.empty()) plan.note = "the sides have different keys: rows are matched by rowid";
    std::string alias = "rowid";
    // A declared column named rowid hides the real one, so a name that neither side uses as a
    // column is looked for.
    for (std::string candidate : {"rowid", "_rowid_", "oid"}) {
      if (!contains(left.columns, candidate) && !contains(right.columns, candidate)) {
        alias = candidate;
        break;
      }
    }
    plan.keyColumns.push_back(alias);
    plan.keepRowid = true;
    keyExprs.push_back(alias);
    order = alias;
  }
  std::vector<std::string> rightColumns;
  for (const auto& column : plan.columns) rightColumns.push_back(quoteIdent(column));
  // Key expressions come first, then the compared columns, and merge and patchRows count on these
  // positions. With key id and columns id, name a row reads id, id, name.
  std::string leftList = joined(keyExprs) + (plan.leftColumns.empty() ? "" : ", " + joined(plan.leftColumns));
  std::string rightList = joined(keyExprs) + (rightColumns.empty() ? "" : ", " + joined(rightColumns));
  plan.leftSql = "SELECT " + leftList + from + " ORDER BY " + order;
  plan.rightSql = "SELECT " + rightList + from + " ORDER BY " + order;
  return plan;
}

Status merge(const WalkPlan& plan, sqlite::Connection& left, sqlite::Connection& right, const CancelScope& scope,
             const std::function<bool(const Event&)>& each) {
  auto ls = left.prepare(plan.leftSql);
  if (!ls) return fail(ls.error().wrap("left " + plan.table));
  auto rs = right.prepare(plan.rightSql);
  if (!rs) return fail(rs.error().wrap("right " + plan.table));
  const bool content = plan.matchedBy == "content";
  // In content mode all columns act as the key and keyColumns is empty, so index keys is the
  // count(*) column. With no common columns keys is 0 and just the two row counts are compared.
  const int keys = content ? static_cast<int>(plan.columns.size()) : static_cast<int>(plan.keyColumns.size());
  const int width = static_cast<int>(plan.keyColumns.size() + plan.columns.size());
  // A key column is also a compared column: rows with equal keys need no second look at it.
  std::vector<int> compared;
  for (int c = keys; c < width; ++c) {
    const std::string& name = plan.columns[c - plan.keyColumns.size()];
    bool isKey = plan.matchedBy == "key" &&
                 std::ranges::any_of(plan.keyColumns, [&](const std::string& k) { return sameName(k, name); });
    if (!isKey) compared.push_back(c);
  }
  auto step = [&](sqlite::Statement& s, const char* side) -> Result<bool> {
    auto more = s.step();
    if (!more) return fail(more.error().wrap(std::string(side) + " " + plan.table));
    return *more;
  };
  auto lHas = step(*ls, "left");
  if (!lHas) return fail(lHas.error());
  auto rHas = step(*rs, "right");
  if (!rHas) return fail(rHas.error());
  bool l = *lHas, r = *rHas;
  uint32_t tick = 0;
  while (l || r) {
    // Looked at every 1024 rounds, including those that report nothing, so a long run of equal
    // rows can still be broken off.
    if ((++tick & 1023) == 0 && scope.done()) return fail(ErrorKind::Interrupted, "interrupted");
    // A finished side counts as greater, so the other side's remaining rows are reported as its
    // own; its columns are not read again.
    int order = !l ? 1 : !r ? -1 : 0;
    for (int k = 0; order == 0 && k < keys; ++k) order = compareCells(*ls, k, *rs, k);
    Event event{DiffKind::Changed};
    bool emit = false;
    if (order < 0) {
      // The event points at the live statement, so its row is valid only during the callback; the
      // next step replaces it.
      event = {DiffKind::OnlyLeft, &*ls, nullptr, content ? ls->columnInt(keys) : 1};
      emit = true;
    } else if (order > 0) {
      event = {DiffKind::OnlyRight, nullptr, &*rs, content ? rs->columnInt(keys) : 1};
      emit = true;
    } else if (content) {
      // Equal content can still differ in copies: 3 on the left and 1 on the right give OnlyLeft
      // with a count of 2.
      int64_t lc = ls->columnInt(keys), rc = rs->columnInt(keys);
      if (lc != rc) {
        event = lc > rc ? Event{DiffKind::OnlyLeft, &*ls, nullptr, lc - rc}
                        : Event{DiffKind::OnlyRight, nullptr, &*rs, rc - lc};
        emit = true;
      }
    } else {
      // Stops at the first differing cell. The event is filled in regardless but sent only when
      // emit is set.
      for (size_t c = 0; c < compared.size() && !emit; ++c)
        emit = compareCells(*ls, compared[c], *rs, compared[c]) != 0;
      event = {DiffKind::Changed, &*ls, &*rs, 1};
    }
    // A callback returning false ends the walk with success, so the caller must keep its own note
    // of why it stopped, as patchRows does with broken.
    if (emit && !each(event)) return {};
    // Only the smaller side moves on, so the greater row waits for its possible partner; a matched
    // pair moves both.
    if (order <= 0) {
      auto more = step(*ls, "left");
      if (!more) return fail(more.error());
      l = *more;
    }
    if (order >= 0) {
      auto more = step(*rs, "right");
      if (!more) return fail(more.error());
      r = *more;
    }
  }
  return {};
}

}  // namespace tessaly::compare
