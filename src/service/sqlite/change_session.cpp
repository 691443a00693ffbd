// The session API is declared only when these are defined; the system's
// library is built with both (PRAGMA compile_options lists them).
#ifndef SQLITE_ENABLE_SESSION
#define SQLITE_ENABLE_SESSION 1
#endif
#ifndef SQLITE_ENABLE_PREUPDATE_HOOK
// Both macros must be defined before the first include that pulls in sqlite3.h, because that
// header declares the session functions only when it sees them.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#endif
#include "service/sqlite/change_session.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <map>
#include <utility>

#include "service/sqlite/engine_error.hpp"

namespace tessaly::sqlite {
namespace {

// Copies the value out, since the engine's pointers last only while the iterator stays on its row.
// SQL NULL falls to the default case and becomes monostate.
Value fromEngine(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return sqlite3_value_double(v);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
      // The text is fetched before its length, so the byte count is that of the UTF-8 form.
      // Passing the length keeps NUL bytes inside the text.
      return std::string(text ? text : "", static_cast<size_t>(sqlite3_value_bytes(v)));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const char*>(sqlite3_value_blob(v));
      // The engine returns a null pointer for a zero-length blob, so an empty literal takes its
      // place.
      return Blob{std::string(bytes ? bytes : "", static_cast<size_t>(sqlite3_value_bytes(v)))};
    }
    default: return std::monostate{};
  }
}

using ValueReader = int (*)(sqlite3_changeset_iter*, int, sqlite3_value**);

// The columns `read` gives for the iterator's current row; a column the
// change set does not carry is nullopt.
std::vector<std::optional<Value>> readValues(sqlite3_changeset_iter* it, int columns, ValueReader read) {
  std::vector<std::optional<Value>> out(static_cast<size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    sqlite3_value* v = nullptr;
    // An absent column leaves `v` null and its slot nullopt, while a recorded SQL NULL fills the
    // slot with monostate. Callers can thus tell "not carried" from "is NULL".
    if (read(it, c, &v) == SQLITE_OK && v) out[static_cast<size_t>(c)] = fromEngine(v);
  }
  return out;
}

Result<int> checkedSize(std::string_view bytes) {
  // The engine takes lengths as int, so a larger size would not survive the cast below.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return fail(ErrorKind::TooBig, "the change set is too big");
  return static_cast<int>(bytes.size());
}

// Owns a change set iterator.
struct Iterator {
  sqlite3_changeset_iter* it = nullptr;
  ~Iterator() {
    if (it) sqlite3changeset_finalize(it);
  }
};

// Lives on applyChangeset's stack and reaches onConflict as its context pointer, so it only has to
// last for that one call.
struct ApplyState {
  std::vector<ApplyConflict> conflicts;
};

// Called by the engine during sqlite3changeset_apply. OMIT skips the row and goes on, so one play
// reports all its row conflicts; ABORT makes the engine undo the play and return SQLITE_ABORT. The
// iterator belongs to the engine and must not be finalized here.
int onConflict(void* context, int reason, sqlite3_changeset_iter* it) {
  auto* state = static_cast<ApplyState*>(context);
  ApplyConflict conflict;
  const char* table = nullptr;
  int columns = 0;
  int op = 0;
  sqlite3changeset_op(it, &table, &columns, &op, nullptr);
  conflict.table = table ? table : "";
  switch (reason) {
    case SQLITE_CHANGESET_DATA: conflict.kind = ConflictKind::Changed; break;
    case SQLITE_CHANGESET_NOTFOUND: conflict.kind = ConflictKind::Missing; break;
    case SQLITE_CHANGESET_CONFLICT: conflict.kind = ConflictKind::Exists; break;
    case SQLITE_CHANGESET_FOREIGN_KEY: conflict.kind = ConflictKind::ForeignKey; break;
    default: conflict.kind = ConflictKind::Constraint; break;
  }
  // A foreign key report concerns the set as a whole, not one row, so there are no values to read.
  if (reason != SQLITE_CHANGESET_FOREIGN_KEY) {
    // An insert carries only new values; updates and deletes are matched by their old ones. If an
    // update from (1,'a') to (1,'b') finds (1,'c'), `expected` is 1,'a' and `current` is 1,'c'.
    conflict.expected = readValues(it, columns, op == SQLITE_INSERT ? sqlite3changeset_new : sqlite3changeset_old);
    // The engine offers the conflicting row for these two reasons only; for the others `current`
    // stays empty.
    if (reason == SQLITE_CHANGESET_DATA || reason == SQLITE_CHANGESET_CONFLICT) {
      conflict.current = readValues(it, columns, sqlite3changeset_conflict);
    }
  }
  state->conflicts.push_back(std::move(conflict));
  // Every conflict is collected (the caller rolls back when there is one);
  // a broken foreign key can only be accepted or abort the play.
  return reason == SQLITE_CHANGESET_FOREIGN_KEY ? SQLITE_CHANGESET_ABORT : SQLITE_CHANGESET_OMIT;
}

// The engine skips, without a word, the rows of a table that is missing or
// whose columns differ from the change set's: such a table is a conflict here.
Result<std::vector<ApplyConflict>> structureConflicts(Connection& conn, std::string_view changeset) {
  std::map<std::string, std::pair<int, std::vector<bool>>> tables;
  auto rows = readChangeset(changeset);
  if (!rows) return fail(rows.error());
  // Only the first row of each table adds an entry, so each table is checked once however many
  // rows it has.
  for (const auto& row : *rows) tables.try_emplace(row.table, static_cast<int>(row.primaryKey.size()), row.primaryKey);
  std::vector<ApplyConflict> out;
  for (const auto& [name, shape] : tables) {
    // A missing table yields no rows here, which leaves `pk` empty and so different from the
    // recorded flags.
    auto stmt = conn.prepare("SELECT pk FROM pragma_table_info(?) ORDER BY cid");
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind(1, Value{name}); !bound) return fail(bound.error());
    std::vector<bool> pk;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      pk.push_back(stmt->columnInt(0) > 0);
    }
    // Comparing the vectors checks column count and key positions at once: recorded {true, false}
    // differs from {true, false, false} after a column was added.
    if (pk != shape.second) out.push_back(ApplyConflict{name, ConflictKind::Structure, {}, {}});
  }
  return out;
}

}  // namespace

Result<ChangeSession> ChangeSession::start(Connection& conn) {
  sqlite3_session* session = nullptr;
  int rc = sqlite3session_create(conn.raw(), "main", &session);
  if (rc != SQLITE_OK) return fail(engineError(conn.raw(), rc));
  // On the heap because the table filter keeps this address, which must stay the same when the
  // ChangeSession is moved.
  auto state = std::make_unique<State>();
  // The engine of this release cannot record a table with generated
  // columns (its row holds fewer values than the table has columns, which
  // fails the whole change set): such tables are left out, and said.
  {
    auto stmt = conn.prepare(
        "SELECT DISTINCT m.name FROM sqlite_schema AS m, pragma_table_xinfo(m.name) AS x"
        " WHERE m.type = 'table' AND x.hidden IN (2, 3)");
    if (!stmt) {
      // Until the ChangeSession is built at the end, nothing owns the raw session, so each early
      // return has to delete it.
      sqlite3session_delete(session);
      return fail(stmt.error());
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) {
        sqlite3session_delete(session);
        return fail(row.error());
      }
      if (!*row) break;
      state->generated.emplace(stmt->columnText(0));
    }
  }
  // Called as a row change first reaches a table, inside the engine's
  // pre-update hook: it may only take note.
  sqlite3session_table_filter(
      session,
      [](void* context, const char* table) {
        auto* s = static_cast<State*>(context);
        // Noted before the generated-column test, so touched() also lists tables the session then
        // refuses. Returning 0 keeps the table out of the record.
        s->touched.insert(table);
        if (!s->generated.contains(table)) return 1;
        s->unrecordable.insert(table);
        return 0;
      },
      state.get());
  // A null name attaches every table, subject to the filter. This comes last, once the filter and
  // its list of generated tables are ready.
  rc = sqlite3session_attach(session, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3session_delete(session);
    return fail(engineError(conn.raw(), rc));
  }
  return ChangeSession(session, std::move(state));
}

// Nulling the source's pointer prevents a second delete. The source's state is gone too, so
// touched() and unrecordable() must not be called on it.
ChangeSession::ChangeSession(ChangeSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)), state_(std::move(other.state_)) {}

ChangeSession::~ChangeSession() {
  // Runs before the members are destroyed, so the filter's context outlives the session.
  if (session_) sqlite3session_delete(session_);
}

Result<std::string> ChangeSession::changeset() {
  int size = 0;
  void* bytes = nullptr;
  int rc = sqlite3session_changeset(session_, &size, &bytes);
  if (rc != SQLITE_OK) {
    sqlite3_free(bytes);
    return fail(engineError(nullptr, rc));
  }
  // Copied so that the engine's buffer can be released with sqlite3_free, as its allocator
  // requires.
  std::string out(static_cast<const char*>(bytes), static_cast<size_t>(size));
  sqlite3_free(bytes);
  return out;
}

Result<std::vector<ChangedRow>> readChangeset(std::string_view changeset) {
  auto size = checkedSize(changeset);
  if (!size) return fail(size.error());
  Iterator iter;
  // The engine reads the bytes in place and does not change them.
  if (sqlite3changeset_start(&iter.it, *size, const_cast<char*>(changeset.data())) != SQLITE_OK) {
    return fail(ErrorKind::InvalidInput, "not a change set");
  }
  std::vector<ChangedRow> rows;
  int rc = SQLITE_OK;
  while ((rc = sqlite3changeset_next(iter.it)) == SQLITE_ROW) {
    const char* table = nullptr;
    int columns = 0;
    int op = 0;
    sqlite3changeset_op(iter.it, &table, &columns, &op, nullptr);
    ChangedRow row;
    row.table = table ? table : "";
    row.op = op == SQLITE_INSERT ? RowOp::Insert : op == SQLITE_DELETE ? RowOp::Delete : RowOp::Update;
    unsigned char* pk = nullptr;
    int pkColumns = 0;
    sqlite3changeset_pk(iter.it, &pk, &pkColumns);
    for (int c = 0; c < pkColumns; ++c) row.primaryKey.push_back(pk[c] != 0);
    // For an update of (1,'a','x') to (1,'b','x'), `before` is 1,'a',nullopt and `after` is
    // nullopt,'b',nullopt.
    if (row.op != RowOp::Insert) row.before = readValues(iter.it, columns, sqlite3changeset_old);
    if (row.op != RowOp::Delete) row.after = readValues(iter.it, columns, sqlite3changeset_new);
    rows.push_back(std::move(row));
  }
  // Damage may show only partway through, so the rows already read are dropped rather than
  // returned as a partial list.
  if (rc != SQLITE_DONE) return fail(ErrorKind::InvalidInput, "not a change set");
  return rows;
}

Result<ChangesetSummary> summarizeChangeset(std::string_view changeset) {
  auto size = checkedSize(changeset);
  if (!size) return fail(size.error());
  Iterator iter;
  if (sqlite3changeset_start(&iter.it, *size, const_cast<char*>(changeset.data())) != SQLITE_OK) {
    return fail(ErrorKind::InvalidInput, "not a change set");
  }
  ChangesetSummary summary;
  int rc = SQLITE_OK;
  while ((rc = sqlite3changeset_next(iter.it)) == SQLITE_ROW) {
    const char* table = nullptr;
    int columns = 0;
    int op = 0;
    sqlite3changeset_op(iter.it, &table, &columns, &op, nullptr);
    ++summary.rows;
    std::string name = table ? table : "";
    // A linear search over a vector keeps the order of first appearance, which a set would lose.
    if (std::find(summary.tables.begin(), summary.tables.end(), name) == summary.tables.end()) {
      summary.tables.push_back(std::move(name));
    }
  }
  if (rc != SQLITE_DONE) return fail(ErrorKind::InvalidInput, "not a change set");
  return summary;
}

// The engine turns inserts into deletes and the reverse, and swaps the old and new values of
// updates.
Result<std::string> invertChangeset(std::string_view changeset) {
  auto size = checkedSize(changeset);
  if (!size) return fail(size.error());
  int outSize = 0;
  void* out = nullptr;
  int rc = sqlite3changeset_invert(*size, changeset.data(), &outSize, &out);
  if (rc != SQLITE_OK) {
    sqlite3_free(out);
    return fail(ErrorKind::InvalidInput, "not a change set");
  }
  std::string inverted(static_cast<const char*>(out), static_cast<size_t>(outSize));
  sqlite3_free(out);
  return inverted;
}

Result<std::vector<ApplyConflict>> applyChangeset(Connection& conn, std::string_view changeset) {
  auto size = checkedSize(changeset);
  if (!size) return fail(size.error());
  auto structure = structureConflicts(conn, changeset);
  if (!structure) return fail(structure.error());
  // Returned before anything is played, so a structure conflict leaves the database untouched and
  // hides any row conflicts there may be.
  if (!structure->empty()) return structure;
  ApplyState state;
  int rc = sqlite3changeset_apply(conn.raw(), *size, const_cast<char*>(changeset.data()), nullptr, onConflict, &state);
  // An abort asked for by onConflict is a result, not an error; the collected list tells it from
  // an abort with no conflict behind it.
  if (rc == SQLITE_ABORT && !state.conflicts.empty()) return std::move(state.conflicts);
  if (rc != SQLITE_OK) return fail(engineError(conn.raw(), rc));
  // Omitted rows do not make the engine fail, so this list can be non-empty while the other rows
  // have been applied. That is why the caller must roll back.
  return std::move(state.conflicts);
}

}  // namespace tessaly::sqlite
