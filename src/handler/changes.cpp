// DBHandler: the file's change history, a change's rows, undo and redo.
#include <charconv>

#include "handler/db_handler.hpp"
#include "handler/failure.hpp"
#include "http/json_response.hpp"

namespace tessaly {
namespace {

// A value as the history answers show it: a BLOB by its size, a value the
// change set does not carry as {"unknown":true}.
void writeChangeValue(json::JsonWriter& j, const std::optional<sqlite::Value>& value) {
  // An empty optional is not the same as a stored NULL: it becomes an object, while NULL becomes
  // JSON null below, so a reader can tell the two apart.
  if (!value) {
    j.beginObject().key("unknown").boolean(true).endObject();
    return;
  }
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The branch is chosen at compile time for each alternative of the variant. The last else
        // takes whatever is left and reads its bytes member, so a new alternative without one
        // would not compile.
        if constexpr (std::is_same_v<T, std::monostate>) {
          j.null();
        } else if constexpr (std::is_same_v<T, int64_t>) {
          j.integer(v);
        } else if constexpr (std::is_same_v<T, double>) {
          j.real(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          j.string(v);
        } else {
          // Three bytes come out as {"blob":3}. The comparison answers use the same key for hex
          // text, so one reader cannot serve both shapes.
          j.beginObject().key("blob").integer(static_cast<int64_t>(v.bytes.size())).endObject();
        }
      },
      *value);
}

void writeChangeValues(json::JsonWriter& j, const std::vector<std::optional<sqlite::Value>>& values) {
  j.beginArray();
  for (const auto& v : values) writeChangeValue(j, v);
  j.endArray();
}

void writeChangeNames(json::JsonWriter& j, const std::vector<std::string>& names) {
  j.beginArray();
  for (const auto& n : names) j.string(n);
  j.endArray();
}

void writeChangeFlags(json::JsonWriter& j, const std::vector<bool>& flags) {
  j.beginArray();
  for (bool f : flags) j.boolean(f);
  j.endArray();
}

// Writes one complete object, used both for an entry of the list and for the "change" member of
// the detail. Optional members are left out rather than written as null or false, so a client must
// read a missing "structure", "tooBig" or "restorable" as false.
void writeChangeItem(json::JsonWriter& j, const ChangeItem& item) {
  const ChangeEntry& e = item.entry;
  j.beginObject().key("id").integer(e.id).key("at").integer(e.at);
  j.key("user").beginObject().key("id").string(e.uid).key("name").string(e.name).endObject();
  j.key("kind").string(e.kind).key("tables");
  writeChangeNames(j, e.tables);
  j.key("rows").integer(e.rows);
  if (e.kind == "command") j.key("sql").string(e.sql);
  if (e.target) j.key("target").integer(*e.target);
  if (!e.unrecorded.empty()) {
    j.key("unrecorded");
    writeChangeNames(j, e.unrecorded);
  }
  if (e.structure) j.key("structure").boolean(true);
  if (e.tooBig) j.key("tooBig").boolean(true);
  if (e.snapshot) j.key("restorable").boolean(true);
  j.key("undoable").boolean(item.undoable).key("undone").boolean(item.undone).endObject();
}

const char* changeOpName(sqlite::RowOp op) {
  switch (op) {
    case sqlite::RowOp::Insert: return "insert";
    case sqlite::RowOp::Update: return "update";
    case sqlite::RowOp::Delete: return "delete";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new operation is added without a name here.
  return "update";
}

const char* changeConflictName(sqlite::ConflictKind kind) {
  switch (kind) {
    case sqlite::ConflictKind::Changed: return "changed";
    case sqlite::ConflictKind::Missing: return "missing";
    case sqlite::ConflictKind::Exists: return "exists";
    case sqlite::ConflictKind::Constraint: return "constraint";
    case sqlite::ConflictKind::ForeignKey: return "foreign_key";
    case sqlite::ConflictKind::Structure: return "structure";
  }
  return "changed";
}

// The {id} of the path as a positive integer; 0 when it is not one.
int64_t changeIdParam(const http::Request& r) {
  std::string text = r.param("id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The parse stops at the first character it cannot use, so the end test is what refuses "12abc".
  // Empty text and a number too large for 64 bits set ec, and "-3" parses but fails the sign test.
  // All of them become 0, which is free to mean refusal because an accepted id is at least 1.
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return 0;
  return id;
}

}  // namespace

// Has to return true before changeHistory_ is used, since the pointer is null when no history is
// kept. On false the 404 is already written and the handler must only return.
bool DBHandler::historyReady(http::ResponseWriter& w) {
  if (changeHistory_) return true;
  response::Error(w, 404, "The change history is not kept on this server", "HISTORY_OFF");
  return false;
}

DatabaseManager::Handle DBHandler::getChangeDB(http::Request& r, http::ResponseWriter& w, int64_t& id) {
  auto db = getDB(r, w);
  // The database comes first and the test stops at the first failure, so at most one refusal is
  // written. A null return tells the caller that the request has been answered.
  if (!db || !historyReady(w)) return nullptr;
  // On success id is positive. On a bad id it is left at 0, but the null handle returned below
  // keeps the callers from using it.
  id = changeIdParam(r);
  if (id != 0) return db;
  response::Error(w, 400, "Invalid change id", "INVALID_CHANGE_ID");
  return nullptr;
}

void DBHandler::ListChanges(http::Request& r, http::ResponseWriter& w) {
  auto db = getDB(r, w);
  if (!db || !historyReady(w)) return;
  auto items = changeHistory_->list(*db, ChangeFilter{r.query("table"), r.query("user")});
  if (!items) {
    answerFailure(w, items.error(), 500, "Failed to read the change history", "HISTORY_FAILED");
    return;
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("changes").beginArray();
    for (const auto& item : *items) writeChangeItem(j, item);
    j.endArray();
    j.key("maxChanges").integer(ChangeLog::kMaxChanges).key("maxBytes").integer(ChangeLog::kMaxBytes);
    j.key("maxSnapshotBytes").integer(ChangeLog::kMaxSnapshotBytes);
    j.endObject();
  });
}

void DBHandler::GetChange(http::Request& r, http::ResponseWriter& w) {
  int64_t id = 0;
  auto db = getChangeDB(r, w, id);
  if (!db) return;
  auto detail = changeHistory_->detail(*db, id);
  if (!detail) {
    answerFailure(w, detail.error(), 500, "Failed to read the change", "HISTORY_FAILED");
    return;
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("change");
    writeChangeItem(j, detail->item);
    j.key("rows").beginArray();
    for (const auto& row : detail->rows) {
      j.beginObject().key("table").string(row.table).key("op").string(changeOpName(row.op)).key("columns");
      writeChangeNames(j, row.columns);
      j.key("primaryKey");
      writeChangeFlags(j, row.primaryKey);
      j.key("changed");
      writeChangeFlags(j, row.changed);
      j.key("before");
      // A side that cannot exist is null rather than an array: an insert has no "before" and a
      // delete no "after". An update has both, and there a value that was not recorded still holds
      // its place, as in [1,{"unknown":true}].
      if (row.op == sqlite::RowOp::Insert) j.null();
      else writeChangeValues(j, row.before);
      j.key("after");
      if (row.op == sqlite::RowOp::Delete) j.null();
      else writeChangeValues(j, row.after);
      j.endObject();
    }
    j.endArray().endObject();
  });
}

void DBHandler::UndoChange(http::Request& r, http::ResponseWriter& w) { replayChange(r, w, true); }
void DBHandler::RedoChange(http::Request& r, http::ResponseWriter& w) { replayChange(r, w, false); }

// The flag picks the call and the wording of a failure; the checks, the conflict answer and the
// success answer are shared, so a change here affects undo and redo alike.
void DBHandler::replayChange(http::Request& r, http::ResponseWriter& w, bool undo) {
  int64_t id = 0;
  auto db = getChangeDB(r, w, id);
  if (!db) return;
  Recording who = recording(r);
  auto outcome = undo ? changeHistory_->undo(*db, id, who, r.clientGoneProbe)
                      : changeHistory_->redo(*db, id, who, r.clientGoneProbe);
  if (!outcome) {
    answerFailure(w, outcome.error(), 500, undo ? "Failed to undo the change" : "Failed to redo the change",
                  "REPLAY_FAILED");
    return;
  }
  // Conflicts arrive in a successful outcome, not as an error, so they need this test of their
  // own. Without it a replay that applied nothing would be answered with 200.
  if (!outcome->conflicts.empty()) {
    response::JSON(w, 409, [&](json::JsonWriter& j) {
      j.beginObject()
          .key("error")
          .string("Rows have changed since this change: nothing was applied")
          .key("code")
          .string("CHANGE_CONFLICT")
          .key("conflicts")
          .beginArray();
      for (size_t i = 0; i < outcome->conflicts.size(); ++i) {
        const auto& c = outcome->conflicts[i];
        j.beginObject().key("table").string(c.table).key("kind").string(changeConflictName(c.kind)).key("columns");
        // conflictColumns is matched to conflicts by position and may be the shorter of the two. A
        // conflict past its end gets an empty list instead of a read out of bounds.
        writeChangeNames(
            j, i < outcome->conflictColumns.size() ? outcome->conflictColumns[i] : std::vector<std::string>());
        j.key("expected");
        writeChangeValues(j, c.expected);
        j.key("current");
        writeChangeValues(j, c.current);
        j.endObject();
      }
      j.endArray().endObject();
    });
    return;
  }
  // The id sent back is the one the outcome carries, which a client should use instead of assuming
  // it equals the id it asked for.
  response::JSON(w, 200, [&](json::JsonWriter& j) { j.beginObject().key("id").integer(outcome->id).endObject(); });
}

void DBHandler::RestoreChange(http::Request& r, http::ResponseWriter& w) {
  int64_t id = 0;
  auto db = getChangeDB(r, w, id);
  if (!db) return;
  // Unlike undo and redo, a restore has no list of conflicts to look through: the result is either
  // an error or the id itself.
  auto made = changeHistory_->restore(*db, id, recording(r), r.clientGoneProbe);
  if (!made) {
    answerFailure(w, made.error(), 500, "Failed to restore the file", "REPLAY_FAILED");
    return;
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) { j.beginObject().key("id").integer(*made).endObject(); });
}

}  // namespace tessaly
