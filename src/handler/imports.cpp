// DBHandler: importing a CSV/TSV or JSON file into a table. The file is
// uploaded in pieces, previewed (dialect detected, overridable; column types
// inferred) and then imported in one transaction, with progress streamed.
#include <charconv>

#include "handler/db_handler.hpp"
#include "handler/failure.hpp"
#include "http/json_response.hpp"
#include "json/reader.hpp"
#include "service/import/importer.hpp"
#include "service/script/script_import.hpp"
#include "util/log.hpp"

namespace tessaly {
namespace {

// For user "u1" and database "db7" this is "u1/db7"; without a user it is "/db7". Each call to
// imports_ passes it, which ties an upload to one user and one database.
std::string ownerOf(const http::Request& r) { return (r.user ? r.user->ID : std::string()) + "/" + r.param("dbID"); }

// Reads the dialect members of `body` over `dialect`; false on a bad value.
bool readDialect(const boost::json::object& body, ImportDialect& dialect, std::string& problem) {
  // A member that is missing or of the wrong type leaves the dialect as it was, so the same
  // function can override a detected dialect or fill in a default one. After a false return the
  // dialect may be partly changed, and both callers drop it.
  if (const auto* v = json::findMember(body, "format"); v && v->is_string())
    dialect.format = std::string(v->get_string());
  if (const auto* v = json::findMember(body, "encoding"); v && v->is_string()) {
    dialect.encoding = std::string(v->get_string());
  }
  if (const auto* v = json::findMember(body, "delimiter"); v && v->is_string()) {
    // The size counts bytes, so a character that takes two bytes in UTF-8, such as "§", is refused
    // as well.
    if (v->get_string().size() != 1) {
      problem = "delimiter must be one character";
      return false;
    }
    dialect.delimiter = v->get_string()[0];
  }
  if (const auto* v = json::findMember(body, "quote"); v && v->is_string()) {
    if (v->get_string().size() > 1) {
      problem = "quote must be one character or empty";
      return false;
    }
    // An empty string is stored as '\0', meaning no quote character; writeDialect turns it back
    // into an empty string.
    dialect.quote = v->get_string().empty() ? '\0' : v->get_string()[0];
  }
  if (const auto* v = json::findMember(body, "header"); v && v->is_bool()) dialect.header = v->get_bool();
  if (const auto* v = json::findMember(body, "ragged"); v && v->is_string()) {
    // An unknown word is refused here, whereas format and encoding are taken over without a check.
    if (v->get_string() == "skip") dialect.ragged = RaggedRows::Skip;
    else if (v->get_string() == "pad") dialect.ragged = RaggedRows::Pad;
    else if (v->get_string() == "fail") dialect.ragged = RaggedRows::Fail;
    else {
      problem = "ragged must be fail, skip or pad";
      return false;
    }
  }
  return true;
}

// Uses the member names and value forms that readDialect accepts, so a client can send the
// previewed dialect back when it runs the import. Keep the two in step.
void writeDialect(json::JsonWriter& j, const ImportDialect& d) {
  j.beginObject().key("format").string(d.format).key("delimiter").string(std::string(1, d.delimiter));
  j.key("quote").string(d.quote ? std::string(1, d.quote) : std::string()).key("header").boolean(d.header);
  j.key("encoding").string(d.encoding);
  j.key("ragged").string(d.ragged == RaggedRows::Skip ? "skip" : d.ragged == RaggedRows::Pad ? "pad" : "fail");
  j.endObject();
}

std::optional<int64_t> parseOffset(const std::string& text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number from 0 up: "12x" stops before its end, "-1" is negative and
  // "99999999999999999999" overflows int64, so each gives nullopt.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// Progress goes out as one JSON object a line while a job runs.
class ProgressLines {
 public:
  // Constructing this sends the 200, so checks that want another status must come first.
  explicit ProgressLines(http::ResponseWriter& w) : w_(w) {
    w_.header().set("Content-Type", "application/x-ndjson");
    w_.header().set("Cache-Control", "no-store");
    w_.writeHeader(200);
  }
  // fill must write one complete JSON value; the newline marks its end for the reader, and the
  // flush sends it now instead of with later lines. Results of the write are ignored here: a
  // client that has left is noticed through the job's stop probe.
  void operator()(const std::function<void(json::JsonWriter&)>& fill) {
    std::string text;
    json::JsonWriter j(text);
    fill(j);
    text += "\n";
    w_.write(text);
    w_.flush();
  }

 private:
  http::ResponseWriter& w_;
};

// An SQL script run on the database (service/script/script_import.hpp),
// its progress and outcome as lines like a table import's; whether it ran.
bool runScriptImport(http::ResponseWriter& w, sqlite::Database& db, const FileManager& files, const std::string& uid,
                     const std::string& path, const std::function<bool()>& stop, const Recording& recording) {
  // From here on the outcome can only be told in lines, a failure included.
  ProgressLines line(w);
  auto ran = runScript(
      db, files, uid, path,
      [&](const ScriptProgress& p) {
        line([&](json::JsonWriter& j) {
          j.beginObject().key("statements").integer(p.statements).key("read").integer(p.bytesRead);
          j.key("total").integer(p.bytesTotal).endObject();
        });
      },
      stop, recording);
  if (!ran) {
    logf("Script import: %v", ran.error());
    line([&](json::JsonWriter& j) {
      std::string_view code = ran.error().code().empty() ? "IMPORT_FAILED" : ran.error().code();
      j.beginObject().key("error").string("Import failed: " + ran.error().message()).key("code").string(code);
      // The response itself is already 200, so the status it would have had travels in the line,
      // for example 503 for a locked file.
      j.key("status").integer(statusFor(ran.error().kind(), 500)).endObject();
    });
    return false;
  }
  line([&](json::JsonWriter& j) {
    j.beginObject().key("done").boolean(true).key("statements").integer(ran->statements);
    j.key("rows").integer(ran->changes).endObject();
  });
  return true;
}

}  // namespace

void DBHandler::CreateImport(http::Request& r, http::ResponseWriter& w) {
  // The database itself is not used; the call only refuses a request for one the caller cannot
  // reach.
  if (!getDB(r, w)) return;
  auto id = imports_->create(ownerOf(r));
  if (!id) {
    answerFailure(w, id.error(), 500, "Failed to start the upload", "UPLOAD_FAILED");
    return;
  }
  response::JSON(w, 201, [&](json::JsonWriter& j) { j.beginObject().key("importID").string(*id).endObject(); });
}

void DBHandler::PutImportPiece(http::Request& r, http::ResponseWriter& w) {
  if (!getDB(r, w)) return;
  auto offset = parseOffset(r.query("offset"));
  if (!offset) {
    response::Error(w, 400, "offset is required", "OFFSET_REQUIRED");
    return;
  }
  // The client's offset goes along with the piece, and the size that comes back is returned to the
  // client.
  auto size = imports_->append(r.param("importID"), ownerOf(r), *offset, r.body);
  if (!size) {
    answerFailure(w, size.error(), 500, "Failed to store the piece", "UPLOAD_FAILED");
    return;
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) { j.beginObject().key("size").integer(*size).endObject(); });
}

void DBHandler::PreviewImport(http::Request& r, http::ResponseWriter& w) {
  if (!getDB(r, w)) return;
  auto path = imports_->path(r.param("importID"), ownerOf(r));
  if (!path) {
    answerFailure(w, path.error(), 500, "Failed to read the upload", "UPLOAD_FAILED");
    return;
  }
  // An empty body counts as an empty object, so a first preview can be asked for without any
  // overrides.
  auto body = json::parseObjectBody(r.body.empty() ? "{}" : r.body);
  if (!body) {
    response::Error(w, 400, "Invalid request body", "INVALID_BODY");
    return;
  }
  // Detection runs first and the request's members are laid over its result: with a detected comma
  // and a body of {"delimiter": ";"}, the preview splits at semicolons and keeps the rest as
  // detected.
  auto dialect = detectDialect(*path);
  if (!dialect) {
    answerFailure(w, dialect.error(), 500, "Failed to read the file", "FILE_READ_FAILED");
    return;
  }
  std::string problem;
  if (!readDialect(*body, *dialect, problem)) {
    response::Error(w, 400, problem, "INVALID_DIALECT");
    return;
  }
  auto preview = previewImport(*path, *dialect);
  if (!preview) {
    answerFailure(w, preview.error(), 500, "Failed to read the file", "FILE_READ_FAILED");
    return;
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("dialect");
    // Writes the dialect that the preview returned, not the local one that was passed in.
    writeDialect(j, preview->dialect);
    j.key("columns").beginArray();
    for (const auto& c : preview->columns) {
      j.beginObject().key("name").string(c.name).key("type").string(c.type);
      // Both members appear only when the column has values that are not numbers, the first of
      // them as an example.
      if (c.notNumbers > 0) j.key("notNumbers").integer(c.notNumbers).key("firstNotNumber").string(c.firstNotNumber);
      j.endObject();
    }
    j.endArray().key("rows").beginArray();
    for (const auto& row : preview->rows) {
      j.beginArray();
      for (const auto& cell : row) {
        // A cell without a value becomes null, which keeps it apart from an empty string.
        if (cell) j.string(*cell);
        else j.null();
      }
      j.endArray();
    }
    j.endArray();
    // The sample lines and the two counts are sent together or not at all.
    if (!preview->ragged.empty()) {
      j.key("ragged").beginArray();
      for (const auto& line : preview->ragged) {
        j.beginObject().key("line").integer(line.line).key("fields").integer(static_cast<int64_t>(line.fields));
        j.key("text").string(line.text).endObject();
      }
      j.endArray();
      j.key("raggedShort").integer(preview->raggedShort).key("raggedLong").integer(preview->raggedLong);
    }
    j.endObject();
  });
}

// Checks everything that can be refused with a plain status first, then sends the 200 and reports
// the rest in lines. A script takes its own way out early; a table import first builds a plan from
// the body.
void DBHandler::RunImport(http::Request& r, http::ResponseWriter& w) {
  auto db = getDB(r, w);
  if (!db) return;
  std::string id = r.param("importID"), owner = ownerOf(r);
  auto path = imports_->path(id, owner);
  if (!path) {
    answerFailure(w, path.error(), 500, "Failed to read the upload", "UPLOAD_FAILED");
    return;
  }
  auto body = json::parseObjectBody(r.body);
  if (!body) {
    response::Error(w, 400, "Invalid request body", "INVALID_BODY");
    return;
  }
  // Nothing is detected here: members the body lacks keep the defaults of ImportDialect, so a
  // client has to send the dialect it settled on in the preview.
  ImportDialect dialect;
  std::string problem;
  if (!readDialect(*body, dialect, problem)) {
    response::Error(w, 400, problem, "INVALID_DIALECT");
    return;
  }
  // Comes before the table check because a script needs no target table in the request.
  if (dialect.format == "sql") {
    auto opened = dbManager_->OwnedBy(r.param("dbID"), r.user ? &*r.user : nullptr);
    if (!opened) return response::Error(w, 404, "Database not found", "DB_NOT_FOUND");
    if (runScriptImport(w, *db, *fileManager_, opened->uid, *path, r.clientGoneProbe, recording(r))) {
      // Removed only after a successful run, so after a failure the upload is still there for
      // another try.
      imports_->remove(id, owner);
    }
    return;
  }
  ImportPlan plan;
  if (!json::readStringMember(*body, "table", plan.table) || plan.table.empty()) {
    response::Error(w, 400, "table is required", "TABLE_REQUIRED");
    return;
  }
  if (const auto* v = json::findMember(*body, "create"); v && v->is_bool()) plan.create = v->get_bool();
  if (const auto* v = json::findMember(*body, "columns"); v && v->is_array()) {
    for (const auto& item : v->get_array()) {
      // Entries that are not objects are skipped, and a missing name or type is let through with
      // the column's default, unlike the mapping below, where a bad entry refuses the request.
      if (!item.is_object()) continue;
      ImportColumn column;
      (void)json::readStringMember(item.get_object(), "name", column.name);
      (void)json::readStringMember(item.get_object(), "type", column.type);
      plan.columns.push_back(std::move(column));
    }
  }
  if (const auto* v = json::findMember(*body, "mapping"); v && v->is_array()) {
    for (const auto& item : v->get_array()) {
      if (!item.is_object()) continue;
      const auto* source = json::findMember(item.get_object(), "source");
      std::string column;
      // The sign is checked before the cast to size_t, which would turn -1 into a huge position. A
      // source written as 1.0 is parsed as a double and refused too. No upper limit is checked
      // here.
      if (!source || !source->is_int64() || source->get_int64() < 0 ||
          !json::readStringMember(item.get_object(), "column", column)) {
        response::Error(w, 400, "mapping entries are {\"source\": position, \"column\": name}", "BAD_REQUEST");
        return;
      }
      plan.mapping.emplace_back(static_cast<size_t>(source->get_int64()), column);
    }
  }

  // Progress goes out as one JSON object a line while the rows go in.
  w.header().set("Content-Type", "application/x-ndjson");
  w.header().set("Cache-Control", "no-store");
  // The last point at which a status could be chosen, which is why the table and the mapping are
  // checked above.
  w.writeHeader(200);
  // Frames lines just as ProgressLines does for scripts; a change to the format belongs in both.
  auto line = [&](const std::function<void(json::JsonWriter&)>& fill) {
    std::string text;
    json::JsonWriter j(text);
    fill(j);
    text += "\n";
    w.write(text);
    w.flush();
  };
  // The callback sends a line for each progress report, and the probe lets the import stop once
  // the client has gone.
  auto rows = runImport(
      *db, *path, dialect, plan,
      [&](const ImportProgress& p) {
        line([&](json::JsonWriter& j) {
          j.beginObject()
              .key("rows")
              .integer(p.rows)
              .key("read")
              .integer(p.bytesRead)
              .key("total")
              .integer(p.bytesTotal);
          j.endObject();
        });
      },
      r.clientGoneProbe, recording(r));
  if (!rows) {
    logf("Import(%s): %v", plan.table, rows.error());
    line([&](json::JsonWriter& j) {
      j.beginObject()
          .key("error")
          .string("Import failed: " + rows.error().message())
          .key("code")
          .string("IMPORT_FAILED");
      // Carries the status that can no longer be sent, such as 409 for a broken constraint. The
      // return below leaves the upload in place, so the import can be run again with other
      // settings.
      j.key("status").integer(statusFor(rows.error().kind(), 500)).endObject();
    });
    return;
  }
  // Done before the last line goes out, so the upload has been dropped by the time the client
  // reads "done".
  imports_->remove(id, owner);
  line([&](json::JsonWriter& j) {
    j.beginObject().key("done").boolean(true).key("rows").integer(rows->rows);
    // Skipped and padded counts are sent only when above zero; a client reads their absence as
    // none.
    if (rows->skipped > 0) j.key("skipped").integer(rows->skipped);
    if (rows->padded > 0) j.key("padded").integer(rows->padded);
    j.endObject();
  });
}

void DBHandler::DeleteImport(http::Request& r, http::ResponseWriter& w) {
  if (!getDB(r, w)) return;
  imports_->remove(r.param("importID"), ownerOf(r));
  // The answer is 204 whether or not there was such an upload, so a repeated delete gets the same
  // reply.
  w.writeHeader(204);
}

}  // namespace tessaly
