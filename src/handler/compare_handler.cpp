/*
 * Answers requests about the differences between an open database and a second file: a summary,
 * pages of rows, an SQL script, and the running of that script. Every handler goes through target,
 * which checks the user and the other side and returns both, or writes the refusal and returns
 * null. When both sides are one file no second side is opened, so a handler must deal with
 * sameFile before it reads right. The comparing itself runs under a scope that ends at the time
 * limit or when the client leaves.
 */
#include "handler/compare_handler.hpp"

#include <charconv>
#include <filesystem>
#include <optional>
#include <variant>

#include "handler/download_stream.hpp"
#include "handler/failure.hpp"
#include "http/auth_middleware.hpp"
#include "http/json_response.hpp"
#include "json/reader.hpp"
#include "service/compare/compare.hpp"
#include "util/cancel.hpp"
#include "util/log.hpp"

namespace tessaly {
namespace {

constexpr int64_t kCompareDefaultSeconds = 120;
constexpr int64_t kCompareMaxSeconds = 3600;
constexpr int64_t kCompareDefaultPageSize = 50;
constexpr int64_t kCompareMaxPageSize = 1000;

// Gives nothing for empty text, trailing characters, a negative number or one too large for 64
// bits. Zero passes, so the callers for which it makes no sense (timeout, snapshot and pageSize)
// test for it themselves.
std::optional<int64_t> compareWholeNumber(const std::string& text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

void writeCompareValue(json::JsonWriter& j, const sqlite::Value& v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (std::holds_alternative<std::monostate>(v)) {
    j.null();
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    j.integer(*i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    j.real(*d);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    j.string(*s);
  } else {
    // BLOBs as {"blob": hex}: never mistaken for text.
    std::string hex;
    // The unsigned type matters: a negative char shifted right would index before the digits. Byte
    // 0xAF gives 10 and 15, written as "af".
    for (unsigned char c : std::get<sqlite::Blob>(v).bytes) {
      hex += kDigits[c >> 4];
      hex += kDigits[c & 15];
    }
    j.beginObject().key("blob").string(hex).endObject();
  }
}

void writeCompareNames(json::JsonWriter& j, const std::vector<std::string>& names) {
  j.beginArray();
  for (const auto& n : names) j.string(n);
  j.endArray();
}

// The request's time limit (?timeout= seconds), its caller's leaving included.
std::chrono::seconds compareTimeLimit(const http::Request& r) {
  // A limit that is missing, malformed or zero falls back to the default instead of being refused,
  // and a large one is cut: 600 stays 600, 9999 becomes 3600, and 0 or "abc" becomes 120.
  auto given = compareWholeNumber(r.query("timeout"));
  return std::chrono::seconds(given && *given > 0 ? std::min(*given, kCompareMaxSeconds) : kCompareDefaultSeconds);
}

void answerCompareFailure(http::ResponseWriter& w, const Error& e) {
  // The same error kind stands for a passed deadline and for a cancelled request, which is why the
  // message names both.
  if (e.is(ErrorKind::Interrupted)) {
    response::Error(w, 504, "The comparison was stopped: it ran past its time limit or was cancelled",
                    "COMPARE_TIMEOUT");
    return;
  }
  answerFailure(w, e, 500, "Failed to compare the databases", "COMPARE_FAILED");
}

}  // namespace

// What target found out about the request. In a returned Target, right is empty exactly when
// sameFile is true, and just one way of naming the other side was used: snapshot is set for a
// change id, otherwise path holds the text.
struct CompareHandler::Target {
  DatabaseManager::Handle left;
  OpenedDB opened;
  std::optional<CompareSide> right;
  std::string path;                 // ?path= as given
  std::optional<int64_t> snapshot;  // ?snapshot=
  bool sameFile = false;
};

std::unique_ptr<CompareHandler::Target> CompareHandler::target(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return nullptr;
  std::string id = r.param("dbID");
  // Ownership is settled before the handle is fetched. An unknown id and a database that OwnedBy
  // refuses get the same 404, so the answer does not reveal which it was.
  auto opened = databases_->OwnedBy(id, user);
  auto db = opened ? databases_->Get(id) : nullptr;
  if (!db) {
    response::Error(w, 404, "Database not found", "DB_NOT_FOUND");
    return nullptr;
  }
  auto t = std::make_unique<Target>();
  t->left = db;
  t->opened = *opened;
  bool byPath = r.hasQuery("path"), bySnapshot = r.hasQuery("snapshot");
  // Equal flags mean that both parameters were given or neither, and either way the other side is
  // not clear.
  if (byPath == bySnapshot) {
    response::Error(w, 400, "Name the other side: either path or snapshot", "COMPARE_SIDE_REQUIRED");
    return nullptr;
  }
  std::string file;
  sqlite::Database::Placement allowed;
  if (byPath) {
    t->path = r.query("path");
    // The text is checked as given before it is resolved against the user's folder. An empty path
    // is tested separately, because the shape check may accept it and then has no message to
    // offer.
    if (auto shaped = checkPathShape(t->path); t->path.empty() || !shaped) {
      response::Error(w, 400, "Invalid path: " + (shaped ? std::string("empty") : shaped.error().message()),
                      "INVALID_PATH");
      return nullptr;
    }
    file = files_->ResolvePath(t->path, user->ID);
    if (auto valid = files_->ValidatePath(file, user->ID); !valid) {
      response::Error(w, 400, "Invalid path: " + valid.error().message(), "INVALID_PATH");
      return nullptr;
    }
    // The check is handed to CompareSide::open to be asked about the real path. It holds its own
    // pointer to the file manager and a copy of the user's ID, so it does not depend on locals of
    // this call. For a snapshot it stays empty, as that path is built from a number and not from a
    // path the caller wrote.
    allowed = [files = files_, uid = user->ID](const std::string& real) { return files->ContainsRealPath(real, uid); };
  } else {
    auto change = compareWholeNumber(r.query("snapshot"));
    if (!change || *change == 0) {
      response::Error(w, 400, "Invalid change id", "INVALID_CHANGE_ID");
      return nullptr;
    }
    if (!changes_) {
      response::Error(w, 404, "The change history is not kept on this server", "HISTORY_OFF");
      return nullptr;
    }
    // Only this file's records are found: another file's snapshot is no change of this one.
    auto entry = changes_->get(ChangeLog::fileKey(db->path()), *change);
    // Two levels are tested: the outer one fails when the history could not be read, the inner one
    // is empty when it holds no such change. They lead to different answers, so they must not be
    // merged.
    if (!entry) {
      answerFailure(w, entry.error(), 500, "Failed to read the change history", "HISTORY_FAILED");
      return nullptr;
    }
    if (!*entry) {
      response::Error(w, 404, "No such change of this database", "CHANGE_NOT_FOUND");
      return nullptr;
    }
    file = changes_->snapshotPath(*change);
    std::error_code ec;
    // The record only says that a copy was made; the file may be gone since. With ec the test does
    // not throw, and a file that cannot be examined counts as not kept.
    if (!(*entry)->entry.snapshot || !std::filesystem::is_regular_file(file, ec)) {
      response::Error(w, 400, "No copy of the file is kept for this change", "CHANGE_NOT_RESTORABLE");
      return nullptr;
    }
    t->snapshot = change;
  }
  std::error_code ec;
  // This compares the files themselves and not their names, so a symbolic or hard link to the open
  // database is recognised too. On an error, such as a missing file, it gives false and the open
  // below reports the problem.
  t->sameFile = std::filesystem::equivalent(db->path(), file, ec);
  if (t->sameFile) return t;
  auto side = CompareSide::open(file, std::move(allowed));
  if (!side) {
    // Causes the caller can act on get their own status and words. Only the remaining ones are
    // logged, with the resolved path that the answer leaves out.
    const Error& e = side.error();
    if (e.is(ErrorKind::PathTraversal)) {
      response::Error(w, 400, "Invalid path: " + std::string(kErrPathTraversal), "INVALID_PATH");
    } else if (e.is(ErrorKind::FileNotFound)) {
      response::Error(w, 404, "File not found", "NOT_FOUND");
    } else if (e.code() == "NOT_A_DATABASE") {
      response::Error(w, 400, "The other file is not an SQLite database", "NOT_A_DATABASE");
    } else {
      logf("Compare: open %s: %v", file, e);
      answerFailure(w, e, 500, "Failed to open the other database", "OPEN_FAILED");
    }
    return nullptr;
  }
  t->right.emplace(std::move(*side));
  return t;
}

void CompareHandler::Summary(http::Request& r, http::ResponseWriter& w) {
  auto t = target(r, w);
  if (!t) return;
  CompareSummary summary;
  summary.sameFile = t->sameFile;
  if (!t->sameFile) {
    // The clock starts here, after target has opened the other side, so the time limit covers the
    // comparison alone.
    CancelScope scope(nullptr, deadlineAfter(compareTimeLimit(r)), r.clientGoneProbe);
    auto compared = compareDatabases(*t->left, t->right->db(), scope);
    if (!compared) return answerCompareFailure(w, compared.error());
    // This replaces the whole summary, including the sameFile flag set above; that flag matters
    // only when the comparison is skipped.
    summary = std::move(*compared);
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("left").beginObject().key("dbID").string(r.param("dbID"));
    j.key("path").string(t->opened.webdavPath).endObject();
    j.key("right").beginObject();
    if (t->snapshot) {
      j.key("snapshot").integer(*t->snapshot);
    } else {
      j.key("path").string(t->path);
    }
    j.endObject();
    j.key("schema").beginArray();
    for (const auto& s : summary.schema) {
      j.beginObject().key("type").string(s.type).key("name").string(s.name).key("change").string(s.change);
      if (s.left) j.key("left").string(*s.left);
      if (s.right) j.key("right").string(*s.right);
      j.endObject();
    }
    j.endArray().key("tables").beginArray();
    for (const auto& d : summary.tables) {
      j.beginObject().key("name").string(d.name).key("onlyLeft").integer(d.onlyLeft);
      j.key("onlyRight").integer(d.onlyRight).key("changed").integer(d.changed).key("matchedBy").string(d.matchedBy);
      if (d.columnsDiffer) {
        j.key("sharedColumns");
        writeCompareNames(j, d.sharedColumns);
      }
      if (!d.note.empty()) j.key("note").string(d.note);
      j.endObject();
    }
    j.endArray().key("same").boolean(summary.same());
    if (summary.sameFile) j.key("note").string("both sides are the same file");
    j.endObject();
  });
}

void CompareHandler::Rows(http::Request& r, http::ResponseWriter& w) {
  std::string table = r.query("table");
  std::string kindText = r.query("kind");
  std::optional<DiffKind> kind = kindText == "onlyLeft"    ? std::optional(DiffKind::OnlyLeft)
                                 : kindText == "onlyRight" ? std::optional(DiffKind::OnlyRight)
                                 : kindText == "changed"   ? std::optional(DiffKind::Changed)
                                                           : std::nullopt;
  // A missing parameter takes its default, while one that is present but malformed gives nothing
  // and is refused below. Pages count from 0.
  auto page = r.hasQuery("page") ? compareWholeNumber(r.query("page")) : std::optional<int64_t>(0);
  auto size = r.hasQuery("pageSize") ? compareWholeNumber(r.query("pageSize"))
                                     : std::optional<int64_t>(kCompareDefaultPageSize);
  if (table.empty()) return response::Error(w, 400, "table is required", "TABLE_REQUIRED");
  if (!kind) return response::Error(w, 400, "kind must be onlyLeft, onlyRight or changed", "INVALID_REQUEST");
  // The bound on page keeps the offset computed below within 64 bits: 2^40 pages of 1000 rows are
  // about 1.1e15, far under the limit of about 9.2e18. These tests come before target, so a
  // malformed request opens no file.
  if (!page || !size || *size == 0 || *size > kCompareMaxPageSize || *page > (int64_t{1} << 40)) {
    return response::Error(w, 400, "page must be 0 or more, pageSize 1 to 1000", "INVALID_REQUEST");
  }
  auto t = target(r, w);
  if (!t) return;
  if (t->sameFile) {
    response::JSON(w, 200, [&](json::JsonWriter& j) {
      j.beginObject().key("rows").beginArray().endArray().key("more").boolean(false);
      j.key("note").string("both sides are the same file").endObject();
    });
    return;
  }
  CancelScope scope(nullptr, deadlineAfter(compareTimeLimit(r)), r.clientGoneProbe);
  // The first number is the offset and the second the row limit: page 2 with size 50 skips 100
  // rows.
  auto rows = compareRows(*t->left, t->right->db(), table, *kind, *page * *size, *size, scope);
  if (!rows) {
    if (rows.error().is(ErrorKind::NotFound)) return response::Error(w, 404, rows.error().message(), "NOT_FOUND");
    return answerCompareFailure(w, rows.error());
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("table").string(table).key("kind").string(kindText);
    j.key("matchedBy").string(rows->matchedBy).key("keyColumns");
    writeCompareNames(j, rows->keyColumns);
    j.key("columns");
    writeCompareNames(j, rows->columns);
    j.key("page").integer(*page).key("pageSize").integer(*size).key("rows").beginArray();
    for (const auto& row : rows->rows) {
      j.beginObject().key("key").beginArray();
      for (const auto& v : row.key) writeCompareValue(j, v);
      j.endArray();
      if (rows->matchedBy == "content") j.key("count").integer(row.count);
      // A changed row lists only pairs of left and right per column, whereas a row found on one
      // side has its values written out. The client has to choose by "kind", since the two use
      // different members.
      if (*kind == DiffKind::Changed) {
        j.key("changes").beginArray();
        for (const auto& c : row.changes) {
          j.beginObject().key("column").string(c.column).key("left");
          writeCompareValue(j, c.left);
          j.key("right");
          writeCompareValue(j, c.right);
          j.endObject();
        }
        j.endArray();
      } else {
        j.key("values").beginArray();
        for (const auto& v : row.values) writeCompareValue(j, v);
        j.endArray();
      }
      j.endObject();
    }
    j.endArray().key("more").boolean(rows->more).endObject();
  });
}

void CompareHandler::Patch(http::Request& r, http::ResponseWriter& w) {
  auto t = target(r, w);
  if (!t) return;
  // Only the last extension is dropped: "shop.v2.db" gives "shop.v2-patch.sql".
  std::string name = std::filesystem::path(t->opened.localPath).stem().string() + "-patch.sql";
  // The name goes into a quoted header value.
  for (auto& c : name) {
    // A quote would end the header value early, a backslash would escape what follows, and a line
    // break would split the header. The cast keeps bytes of 0x80 and above, as in UTF-8 names,
    // from looking negative and being replaced.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  if (t->sameFile) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    w.writeHeader(200);
    (void)w.write("-- Both sides are the same file: nothing to change.\n");
    return;
  }
  CancelScope scope(nullptr, deadlineAfter(compareTimeLimit(r)), r.clientGoneProbe);
  DownloadStream out(w);
  if (auto done = writePatch(*t->left, t->right->db(), name, scope, out); !done) {
    return answerCompareFailure(w, done.error());
  }
  // Reached only once the whole script has been produced; the failure path above returns without
  // finishing the stream.
  out.finish();
}

void CompareHandler::Apply(http::Request& r, http::ResponseWriter& w) {
  auto body = json::parseObjectBody(r.body);
  const auto* confirm = body ? json::findMember(*body, "confirm") : nullptr;
  // Only the JSON value true counts: the text "true", the number 1, a missing member and an
  // unreadable body are all refused. The test comes first, so nothing is opened without it.
  if (!confirm || !confirm->is_bool() || !confirm->get_bool()) {
    return response::Error(w, 400, "Applying the patch changes the file: send {\"confirm\": true}", "CONFIRM_REQUIRED");
  }
  auto t = target(r, w);
  if (!t) return;
  if (t->sameFile) {
    response::JSON(w, 200, [](json::JsonWriter& j) {
      j.beginObject().key("statements").integer(0).key("changes").integer(0);
      j.key("note").string("both sides are the same file").endObject();
    });
    return;
  }
  Recording who;
  // With no history kept, who stays empty and the patch is still applied.
  if (changes_ && r.user) who = Recording{changes_, r.user->ID, r.user->Name};
  CancelScope scope(nullptr, deadlineAfter(compareTimeLimit(r)), r.clientGoneProbe);
  // The uid is the one stored with the open database, while the change is recorded under the user
  // who sent the request.
  auto applied = applyPatch(*t->left, t->right->db(), *files_, t->opened.uid, who, scope);
  if (!applied) {
    logf("Compare: apply: %v", applied.error());
    // An interruption gets the 504 shared with the other handlers; any other failure needs words
    // about applying instead of comparing.
    if (applied.error().is(ErrorKind::Interrupted)) return answerCompareFailure(w, applied.error());
    return answerFailure(w, applied.error(), 500, "Failed to apply the patch", "COMPARE_FAILED");
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("statements").integer(applied->statements).key("changes").integer(applied->changes);
    j.endObject();
  });
}

}  // namespace tessaly
