/*
 * Updates or deletes rows by key, after checking that the row still holds what the user saw.
 * writeRow opens the recorded change and calls runRowEdit inside it; that builds the statement,
 * lets findConflicts compare the expected values within the database, and only then writes. Errors
 * travel as EditFailure, which pairs the error with the columns that moved. Parameter lists are
 * put together in the order in which their "?" marks stand in the SQL, so text and parameters must
 * change together.
 */
#include "service/rows/row_write.hpp"

#include <algorithm>

#include "json/writer.hpp"
#include "service/rows/blob_cells.hpp"
#include "service/rows/cell_value.hpp"
#include "service/rows/foreign_key_failure.hpp"
#include "service/sqlite/quote.hpp"

namespace tessaly {
namespace {

// The statement of an edit with its parameters, or why it cannot be bound.
Result<std::pair<std::string, std::vector<sqlite::Value>>> editStatement(const std::string& table,
                                                                         const RowEdit& edit) {
  // The key's parameters hold a NULL in place of the value that could not be bound, so the
  // statement must not run with them.
  if (edit.key.unbindable) return fail(*edit.key.unbindable);
  std::string quoted = sqlite::quoteIdent(table);
  std::vector<sqlite::Value> params;
  // Empty data means a delete, and then the key's parameters are the only ones.
  if (edit.data.empty()) {
    params = edit.key.params;
    return std::pair{"DELETE FROM " + quoted + edit.key.sql, std::move(params)};
  }
  std::string assignments;
  for (const auto& member : edit.data) {
    if (!assignments.empty()) assignments += ", ";
    assignments += sqlite::quoteIdent(member.key()) + " = ?";
    auto value = valueFromJson(member.value());
    if (!value) return fail(value.error().wrap("column " + std::string(member.key())));
    params.push_back(std::move(*value));
  }
  // The SET values come before the key's, as in the text: data {"a": 1} with key {"id": 7} binds
  // 1, then 7.
  params.insert(params.end(), edit.key.params.begin(), edit.key.params.end());
  return std::pair{"UPDATE " + quoted + " SET " + assignments + edit.key.sql, std::move(params)};
}

// "column holds what the user saw", as the listing showed it: text matches
// a BLOB by its bytes, null matches only NULL. A large BLOB was shown only
// by its size ({"blobSize": N}): that is what is compared.
Result<std::string> sameAs(const std::string& column, const boost::json::value& saw,
                           std::vector<sqlite::Value>& params) {
  // This branch has no "?" and so adds no parameter, while the text branch below adds two.
  if (saw.is_null()) return column + " IS NULL";
  if (saw.is_string()) {
    std::string text(saw.get_string());
    params.emplace_back(text);
    params.emplace_back(sqlite::Blob{text});
    return "coalesce(" + column + " = ? OR hex(" + column + ") = hex(?), 0)";
  }
  if (saw.is_object()) {
    const auto* size = saw.get_object().if_contains("blobSize");
    // An object is accepted only in the form the listing writes for a large BLOB, with an integer
    // size.
    if (!size || !size->is_int64()) return fail(ErrorKind::InvalidInput, "an object is not a value a cell can hold");
    params.emplace_back(size->get_int64());
    // The typeof test keeps a text of the same length from passing for the BLOB.
    return "coalesce(typeof(" + column + ") = 'blob' AND length(" + column + ") = ?, 0)";
  }
  auto value = valueFromJson(saw);
  if (!value) return fail(value.error());
  params.push_back(std::move(*value));
  // Comparing a NULL cell gives NULL, not false; coalesce turns that into 0, which findConflicts
  // reads as moved.
  return "coalesce(" + column + " = ?, 0)";
}

// The cell as JSON text, with a large BLOB cut to its size as in the listing. The false stands
// where writeRowObjects passes its date-column flag, so a date column gets no special treatment
// here.
std::string cellJson(const sqlite::Statement& stmt, int c) {
  std::string out;
  json::JsonWriter j(out);
  if (stmt.columnType(c) == sqlite::ColumnType::Blob) {
    std::string_view bytes = stmt.columnBlob(c);
    if (bytes.size() > kInlineBlobLimit)
      j.beginObject().key("blobSize").integer(static_cast<int64_t>(bytes.size())).endObject();
    else j.string(bytes);
  } else {
    writeCellJson(j, stmt, c, false);
  }
  return out;
}

// The columns of `expected` whose values moved; empty when the row is as
// the user saw it or no longer there.
std::expected<std::vector<EditConflict>, EditFailure> findConflicts(sqlite::Connection& conn, const std::string& table,
                                                                    const RowEdit& edit) {
  std::vector<EditConflict> conflicts;
  // Without expected values the edit runs unchecked; an empty object must also stop here, since it
  // would leave the SELECT without columns.
  if (!edit.expected || edit.expected->empty()) return conflicts;
  std::string select;
  std::vector<sqlite::Value> params;
  for (const auto& member : *edit.expected) {
    std::string column = sqlite::quoteIdent(member.key());
    auto same = sameAs(column, member.value(), params);
    if (!same) return std::unexpected(EditFailure{same.error().wrap("expected " + std::string(member.key())), {}});
    // Each expected column takes two places in the result, its present value and then the 1 or 0
    // of sameAs: for a and b, the values are at 0 and 2 and the flags at 1 and 3.
    select += (select.empty() ? "" : ", ") + column + ", " + *same;
  }
  // The comparisons stand in the select list, ahead of the WHERE clause, so their parameters come
  // first.
  params.insert(params.end(), edit.key.params.begin(), edit.key.params.end());
  auto stmt = conn.prepare("SELECT " + select + " FROM " + sqlite::quoteIdent(table) + edit.key.sql + " LIMIT 1");
  if (!stmt) return std::unexpected(EditFailure{stmt.error(), {}});
  if (auto bound = stmt->bindAll(params); !bound) return std::unexpected(EditFailure{bound.error(), {}});
  auto row = stmt->step();
  if (!row) return std::unexpected(EditFailure{row.error(), {}});
  if (!*row) return conflicts;  // no row: the statement will say so by changing nothing
  int c = 0;
  // Walks the same object in the same order as the loop that built the select list; this is what
  // keeps `c` on the right pair.
  for (const auto& member : *edit.expected) {
    if (stmt->columnInt(c + 1) == 0) {
      // What the edit would have written to this column; it stays null if the edit does not touch
      // it, as in a delete.
      const auto* wanted = edit.data.if_contains(member.key());
      conflicts.push_back(EditConflict{std::string(member.key()), member.value(), cellJson(*stmt, c),
                                       wanted ? *wanted : boost::json::value()});
    }
    c += 2;
  }
  return conflicts;
}

}  // namespace

// A missing or null member means that no check was asked for, which is not an error. Names must
// match a column exactly, and an unknown one is refused, whereas buildWhereFilters drops it: a
// dropped name here would silently skip a check.
Result<std::optional<boost::json::object>> readExpected(const boost::json::object& body,
                                                        const std::vector<TableInfo>& columns) {
  const auto* member = body.if_contains("expected");
  if (!member || member->is_null()) return std::nullopt;
  if (!member->is_object()) return fail(ErrorKind::InvalidInput, "expected must be an object", "INVALID_BODY");
  for (const auto& entry : member->get_object()) {
    bool known = std::any_of(columns.begin(), columns.end(), [&](const TableInfo& c) { return c.Name == entry.key(); });
    if (!known)
      return fail(ErrorKind::InvalidInput, "Unknown column in expected: " + std::string(entry.key()), "INVALID_BODY");
  }
  return member->get_object();
}

// Begins no transaction of its own. The caller must hold one around the call, so that no other
// writer can change the row between the comparison and the write, and so that a failure can be
// rolled back. A result of 0 means that the key met no row.
std::expected<int64_t, EditFailure> runRowEdit(sqlite::Connection& conn, const std::string& table,
                                               const RowEdit& edit) {
  auto statement = editStatement(table, edit);
  if (!statement) return std::unexpected(EditFailure{statement.error(), {}});
  auto conflicts = findConflicts(conn, table, edit);
  if (!conflicts) return std::unexpected(std::move(conflicts.error()));
  if (!conflicts->empty()) {
    return std::unexpected(EditFailure{
        Error(ErrorKind::Constraint, "The row changed since it was read: nothing was written", "EDIT_CONFLICT"),
        std::move(*conflicts)});
  }
  // SQLite's change count leaves out rows of a view handled by INSTEAD OF triggers, so the
  // matching rows are counted instead. This has to come before the write, since a delete or a
  // changed key would alter the count.
  std::optional<int64_t> met;
  if (edit.throughTriggers) {
    auto counted = conn.prepare("SELECT count(*) FROM " + sqlite::quoteIdent(table) + edit.key.sql);
    if (!counted) return std::unexpected(EditFailure{counted.error(), {}});
    if (auto bound = counted->bindAll(edit.key.params); !bound) return std::unexpected(EditFailure{bound.error(), {}});
    auto row = counted->step();
    if (!row) return std::unexpected(EditFailure{row.error(), {}});
    met = *row ? counted->columnInt(0) : 0;
  }
  auto stmt = conn.prepare(statement->first);
  if (!stmt) return std::unexpected(EditFailure{stmt.error(), {}});
  if (auto bound = stmt->bindAll(statement->second); !bound) return std::unexpected(EditFailure{bound.error(), {}});
  // Steps until the statement is done: constraint errors show up while stepping, and the change
  // count is valid only after the end.
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(EditFailure{row.error(), {}});
    if (!*row) break;
  }
  return met ? *met : conn.changes();
}

// A key that matches no row is not an error here: the function inside succeeds and 0 is returned,
// for the caller to judge.
std::expected<int64_t, EditFailure> writeRow(sqlite::Database& db, const std::string& table, const RowEdit& edit,
                                             const std::function<bool()>& stop, const Recording& recording) {
  int64_t changed = 0;
  // Kept outside the lambda because its Status can carry only an Error; the moved columns would
  // otherwise be lost on the way out.
  std::vector<EditConflict> conflicts;
  // The same test as in editStatement, so the recorded kind agrees with the statement that runs.
  const char* kind = edit.data.empty() ? "delete" : "update";
  auto recorded =
      recordedChange(db, recording, ChangeNote{kind, "", std::nullopt}, stop, [&](sqlite::Connection& conn) -> Status {
        auto done = runRowEdit(conn, table, edit);
        if (!done) {
          conflicts = std::move(done.error().conflicts);
          return std::unexpected(std::move(done.error().error));
        }
        changed = *done;
        return {};
      });
  // The count is returned only once recordedChange as a whole has succeeded, not merely the
  // statement. On failure the error passes through explainForeignKeyFailure, and the conflicts are
  // filled only if the row had moved.
  if (!recorded) {
    return std::unexpected(
        EditFailure{explainForeignKeyFailure(db, table, edit.data, recorded.error()), std::move(conflicts)});
  }
  return changed;
}

}  // namespace tessaly
