// DBHandler: the schema editor's two endpoints. Both take one change as JSON;
// preview answers the statements it would run, apply runs them (a change
// that drops anything or rebuilds a table needs "confirm": true).
#include "handler/db_handler.hpp"
#include "handler/failure.hpp"
#include "http/json_response.hpp"
#include "json/reader.hpp"
#include "service/schema/schema_editor.hpp"
#include "util/log.hpp"

namespace tessaly {
namespace {

// Sends an error answer with a machine-readable code. A 503 also gets Retry-After, which has to be
// set before the answer is handed to response::Error.
void answerCode(http::ResponseWriter& w, int status, std::string_view code, const std::string& message) {
  if (status == 503) w.header().set("Retry-After", kRetryAfterSeconds);
  response::Error(w, status, message, code);
}

// The code for an error that brings none of its own. Kinds not listed here come out as INTERNAL,
// so a new kind that clients should tell apart needs its own case.
std::string_view codeFor(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::InvalidInput: return "INVALID_CHANGE";
    case ErrorKind::NotFound: return "NOT_FOUND";
    case ErrorKind::Constraint: return "CONSTRAINT";
    case ErrorKind::Busy: return "BUSY";
    case ErrorKind::ReadOnly: return "READ_ONLY";
    default: return "INTERNAL";
  }
}

void answerError(http::ResponseWriter& w, const Error& e) {
  // Only an error that ends as a 500 is logged and gets the "Failed to change the schema" prefix;
  // the others go out with their own message alone.
  int status = statusFor(e.kind(), 500);
  if (status == 500) logf("Schema change: %v", e);
  // A code carried by the error itself wins over the one derived from its kind.
  answerCode(w, status, e.code().empty() ? codeFor(e) : e.code(),
             status == 500 ? "Failed to change the schema: " + e.message() : e.message());
}

// Absent, null and non-boolean members all read as false. For "confirm" this means that the string
// "true" or the number 1 does not count as consent.
bool readBool(const boost::json::object& o, std::string_view name) {
  const auto* v = json::findMember(o, name);
  return v && v->is_bool() && v->get_bool();
}

// Reads a text member; false when it is there but not a string, or holds a NUL byte.
bool readText(const boost::json::object& o, std::string_view name, std::string& out) {
  if (!json::readStringMember(o, name, out)) return false;
  return out.find('\0') == std::string::npos;
}

// Checks the JSON types of one column description and copies it into a ColumnSpec; whether the
// name or type makes sense as SQL is not judged here.
Result<ColumnSpec> readColumn(const boost::json::value& v) {
  if (!v.is_object()) return fail(ErrorKind::InvalidInput, "a column is an object");
  const auto& o = v.get_object();
  ColumnSpec c;
  if (!readText(o, "name", c.name) || !readText(o, "type", c.type)) {
    return fail(ErrorKind::InvalidInput, "a column's name and type are strings");
  }
  c.primaryKey = readBool(o, "primaryKey");
  c.notNull = readBool(o, "notNull");
  c.unique = readBool(o, "unique");
  // Absent and null both leave `def` as constructed. The value is SQL text inside a JSON string,
  // so zero has to be sent as "0" (a bare 0 is refused) and a text default brings its own quotes,
  // as in "'abc'".
  if (const auto* d = json::findMember(o, "default"); d && !d->is_null()) {
    if (!d->is_string()) return fail(ErrorKind::InvalidInput, "a column's default is a string of SQL");
    c.def = std::string(d->get_string());
  }
  return c;
}

// Matches the whole name, case included: "addColumn" is found, "addcolumn" gives nullopt. An
// operation can be requested by a client only if it has an entry in this table.
std::optional<SchemaOp> opNamed(std::string_view name) {
  static const std::pair<std::string_view, SchemaOp> ops[] = {
      {"createTable", SchemaOp::CreateTable},   {"addColumn", SchemaOp::AddColumn},
      {"renameColumn", SchemaOp::RenameColumn}, {"dropColumn", SchemaOp::DropColumn},
      {"renameTable", SchemaOp::RenameTable},   {"dropTable", SchemaOp::DropTable},
      {"dropView", SchemaOp::DropView},         {"createIndex", SchemaOp::CreateIndex},
      {"dropIndex", SchemaOp::DropIndex}};
  for (const auto& [n, op] : ops) {
    if (n == name) return op;
  }
  return std::nullopt;
}

// Turns the request body into a SchemaChange, stopping at the first member of the wrong type.
// Members are checked whether or not the operation uses them, so a numeric "newName" fails even a
// dropTable.
Result<SchemaChange> readChange(const boost::json::object& body) {
  SchemaChange change;
  std::string op;
  if (!readText(body, "op", op)) return fail(ErrorKind::InvalidInput, "op is a string");
  auto known = opNamed(op);
  if (!known) return fail(ErrorKind::InvalidInput, "unknown op: " + op);
  change.op = *known;
  if (!readText(body, "table", change.table) || !readText(body, "column", change.column) ||
      !readText(body, "newName", change.newName)) {
    return fail(ErrorKind::InvalidInput, "table, column and newName are strings without NUL bytes");
  }
  change.strict = readBool(body, "strict");
  change.withoutRowid = readBool(body, "withoutRowid");
  if (const auto* v = json::findMember(body, "columns"); v && !v->is_null()) {
    if (!v->is_array()) return fail(ErrorKind::InvalidInput, "columns is an array");
    // One bad column fails the whole change; the columns read before it are dropped together with
    // `change`.
    for (const auto& item : v->get_array()) {
      auto c = readColumn(item);
      if (!c) return fail(c.error());
      change.columns.push_back(std::move(*c));
    }
  }
  // A null "index" counts as absent, just as a null "columns" does above, so a client may send
  // both members with every operation.
  if (const auto* v = json::findMember(body, "index"); v && !v->is_null()) {
    if (!v->is_object()) return fail(ErrorKind::InvalidInput, "index is an object");
    const auto& o = v->get_object();
    if (!readText(o, "name", change.index.name) || !readText(o, "where", change.index.where)) {
      return fail(ErrorKind::InvalidInput, "an index's name and where are strings");
    }
    change.index.unique = readBool(o, "unique");
    if (const auto* cols = json::findMember(o, "columns"); cols && cols->is_array()) {
      for (const auto& c : cols->get_array()) {
        if (!c.is_string()) return fail(ErrorKind::InvalidInput, "an index's columns are strings");
        change.index.columns.emplace_back(c.get_string());
      }
    }
  }
  return change;
}

// Preview and apply both answer in this shape, so a client can read the two alike: the statements
// in order, then the "destructive" and "rebuild" flags.
void writePlan(json::JsonWriter& j, const SchemaPlan& plan) {
  j.beginObject().key("statements").beginArray();
  for (const auto& s : plan.statements) j.string(s);
  j.endArray().key("destructive").boolean(plan.destructive).key("rebuild").boolean(plan.rebuild).endObject();
}

// The request's body and the change it describes; nullopt once a 400 is written.
std::optional<std::pair<boost::json::object, SchemaChange>> readRequest(const http::Request& r,
                                                                        http::ResponseWriter& w) {
  auto body = json::parseObjectBody(r.body);
  if (!body) {
    answerCode(w, 400, "INVALID_BODY", "Invalid request body");
    return std::nullopt;
  }
  auto change = readChange(*body);
  if (!change) {
    answerError(w, change.error());
    return std::nullopt;
  }
  // The body travels along with the change because ApplySchema still has to read "confirm" from
  // it, which readChange does not copy into the SchemaChange.
  return std::pair{std::move(*body), std::move(*change)};
}

}  // namespace

// Plans the change without applying it. An empty result from readRequest means an error has
// already been written, so the method returns without a second answer.
void DBHandler::PreviewSchema(http::Request& r, http::ResponseWriter& w) {
  auto db = getDB(r, w);
  if (!db) return;
  auto request = readRequest(r, w);
  if (!request) return;
  auto& [body, change] = *request;
  auto plan = previewSchemaChange(*db, change);
  if (!plan) return answerError(w, plan.error());
  response::JSON(w, 200, [&](json::JsonWriter& j) { writePlan(j, *plan); });
}

// Runs a change, with a check before it: unless the body holds "confirm": true, the change is
// first planned, and a destructive plan is refused with 409 before applySchemaChange is reached.
void DBHandler::ApplySchema(http::Request& r, http::ResponseWriter& w) {
  auto db = getDB(r, w);
  if (!db) return;
  auto request = readRequest(r, w);
  if (!request) return;
  auto& [body, change] = *request;
  // For example, a change whose plan is destructive gets CONFIRM_REQUIRED on the first request;
  // the same body with "confirm": true skips this block and is applied. A plan that is not
  // destructive goes through at once.
  if (!readBool(body, "confirm")) {
    auto plan = previewSchemaChange(*db, change);
    if (!plan) return answerError(w, plan.error());
    if (plan->destructive) {
      return answerCode(w, 409, "CONFIRM_REQUIRED",
                        "This change drops data or rebuilds a table: send it again with \"confirm\": true");
    }
  }
  // The answer shows the plan returned from this call, not the preview above, which served only to
  // decide about the confirmation.
  auto plan = applySchemaChange(*db, change, recording(r));
  if (!plan) return answerError(w, plan.error());
  response::JSON(w, 200, [&](json::JsonWriter& j) { writePlan(j, *plan); });
}

}  // namespace tessaly
