// DBHandler: table metadata — the table lists with exact row counts, column
// schemas, indexes, triggers, and the one-call table initialisation.
#include <algorithm>

#include "handler/db_handler.hpp"
#include "handler/failure.hpp"
#include "http/json_response.hpp"
#include "service/caches/count_cache.hpp"
#include "service/caches/schema_cache.hpp"
#include "service/rows/foreign_keys.hpp"
#include "service/rows/table_rows.hpp"
#include "service/schema/table_meta.hpp"
#include "util/cancel.hpp"
#include "util/log.hpp"

namespace tessaly {
namespace {

// Writes one column as an object. Members that would only repeat a default (no default value, not
// hidden, not generated, no choices) are left out, so a reader has to treat their absence as that
// default.
void writeColumnInfo(json::JsonWriter& j, const TableInfo& c) {
  j.beginObject().key("cid").integer(c.CID).key("name").string(c.Name).key("type").string(c.Type);
  j.key("notNull").boolean(c.NotNull);
  if (c.DefaultValue) j.key("defaultValue").string(*c.DefaultValue);
  // The flag is derived from the position in the key. With a key of (a, b), column b has position
  // 2 and gets "primaryKey": true and "primaryKeyPos": 2; a column outside the key has position 0
  // and gets only "primaryKey": false.
  j.key("primaryKey").boolean(c.PrimaryKeyPos > 0);
  if (c.PrimaryKeyPos != 0) j.key("primaryKeyPos").integer(c.PrimaryKeyPos);
  if (c.Hidden != 0) j.key("hidden").integer(c.Hidden);
  if (c.Generated) j.key("generated").boolean(true);
  j.key("writable").boolean(c.Writable);
  if (!c.Choices.empty()) {
    j.key("choices").beginArray();
    for (const auto& value : c.Choices) j.string(value);
    j.endArray();
  }
  j.endObject();
}

void writeColumns(json::JsonWriter& j, const std::vector<TableInfo>& columns) {
  j.beginArray();
  for (const auto& c : columns) writeColumnInfo(j, c);
  j.endArray();
}

// Writes the indexes as an array, adding "partial" and "sql" only where they apply.
void writeIndexes(json::JsonWriter& j, const std::vector<IndexEntry>& indexes) {
  j.beginArray();
  for (const auto& index : indexes) {
    j.beginObject().key("name").string(index.name).key("unique").boolean(index.unique);
    if (index.partial) j.key("partial").boolean(true);
    if (!index.sql.empty()) j.key("sql").string(index.sql);
    j.key("columns");
    if (!index.columns) {
      // A missing column list is written as null, which a client can tell from an empty list.
      j.null();
    } else {
      j.beginArray();
      for (const auto& c : *index.columns) {
        j.beginObject().key("cid").integer(c.cid);
        // SQLite has no column name for an index term that is an expression or the row id, so such
        // a term is written without one and keeps only its "cid".
        if (c.name) j.key("name").string(*c.name);
        j.key("order").string(c.descending ? "DESC" : "ASC");
        if (c.collation) j.key("collation").string(*c.collation);
        j.key("key").boolean(c.key).endObject();
      }
      j.endArray();
    }
    j.endObject();
  }
  j.endArray();
}

// Writes [] for no triggers. GetTriggers answers null in that case and so tests for it before
// calling this.
void writeTriggers(json::JsonWriter& j, const std::vector<TriggerEntry>& triggers) {
  j.beginArray();
  for (const auto& t : triggers) j.beginObject().key("name").string(t.name).key("sql").string(t.sql).endObject();
  j.endArray();
}

// A damaged or locked file must not pass for an empty table.
bool fatalForListing(const Error& e) { return e.is(ErrorKind::Corrupt) || e.is(ErrorKind::Busy); }

// A table's row count, or why it could not be counted.
struct TableCount {
  // Stays 0 when the count fails, so `damage` is what tells a damaged table from an empty one.
  int64_t rows = 0;
  std::string damage;  // the engine's words when the table's pages are damaged
};

// The row count of each table; a table that cannot be counted shows 0 (a
// virtual table whose module is missing, say). A damaged table also says
// so, so that its 0 is not taken for an empty table, and the others are
// still listed; a locked file fails the whole list.
Result<std::vector<TableCount>> countAll(CountCache& cache, sqlite::Database& db,
                                         const std::vector<std::string>& names) {
  std::vector<TableCount> counts;
  counts.reserve(names.size());
  // Each pass either adds exactly one entry or fails the whole list. Callers depend on this: they
  // pair counts[i] with names[i] by position.
  for (const auto& name : names) {
    // For example, a table of 12 rows gives {12, ""}, one whose module is missing gives {0, ""},
    // and a damaged one gives {0, the engine's message}.
    auto count = cachedTableRowCount(cache, db, name);
    TableCount entry;
    if (count) {
      entry.rows = *count;
    } else {
      logf("Row count for %s: %v", name, count.error());
      if (count.error().is(ErrorKind::Busy)) return fail(count.error());
      if (count.error().is(ErrorKind::Corrupt)) entry.damage = count.error().message();
    }
    counts.push_back(std::move(entry));
  }
  return counts;
}

// Writes members into an object that the caller has already opened. The table lists and CountTable
// share it, so a count looks the same in each answer.
void writeCount(json::JsonWriter& j, const TableCount& count) {
  j.key("rowCount").integer(count.rows);
  if (!count.damage.empty()) j.key("countError").string(count.damage);
}

}  // namespace

void DBHandler::ListTables(http::Request& r, http::ResponseWriter& w) {
  auto db = getDB(r, w);
  if (!db) return;
  auto summaries = caches_->schemas.tables(*db);
  if (!summaries) {
    logf("ListTables: %v", summaries.error());
    answerFailure(w, summaries.error(), 500, "Failed to list tables", "LIST_TABLES_FAILED");
    return;
  }
  std::vector<std::string> names;
  // Keeps the order of the summaries, so index i below means the same table in `names` and in
  // `counts`.
  for (const auto& t : **summaries) names.push_back(t.Name);
  // All counting is done before the answer starts; a locked file can therefore still turn the
  // request into an error instead of a broken list.
  auto counts = countAll(caches_->counts, *db, names);
  if (!counts) {
    answerFailure(w, counts.error(), 500, "Failed to list tables", "LIST_TABLES_FAILED");
    return;
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginArray();
    for (size_t i = 0; i < names.size(); ++i) {
      j.beginObject().key("name").string(names[i]);
      writeCount(j, (*counts)[i]);
      j.endObject();
    }
    j.endArray();
  });
}

void DBHandler::ListTablesMeta(http::Request& r, http::ResponseWriter& w) {
  auto db = getDB(r, w);
  if (!db) return;
  auto listed = caches_->schemas.tables(*db);
  if (!listed) {
    logf("ListTablesMeta: %v", listed.error());
    answerFailure(w, listed.error(), 500, "Failed to list tables", "LIST_TABLES_FAILED");
    return;
  }
  // A reference into `listed`, which therefore has to stay in scope until the JSON is written.
  const auto& summaries = *listed;
  // rowCounts=false: the kinds at once, without counting (the client asks
  // each table's count on its own, see CountTable).
  bool counted = r.query("rowCounts") != "false";
  std::vector<std::string> names;
  for (const auto& t : *summaries) names.push_back(t.Name);
  // Without counting, an empty vector stands in for the counts. (*counts)[i] may then not be read,
  // which is why the writer below tests `counted` first.
  auto counts =
      counted ? countAll(caches_->counts, *db, names) : Result<std::vector<TableCount>>(std::vector<TableCount>{});
  if (!counts) {
    answerFailure(w, counts.error(), 500, "Failed to list tables", "LIST_TABLES_FAILED");
    return;
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginArray();
    for (size_t i = 0; i < summaries->size(); ++i) {
      const auto& t = (*summaries)[i];
      j.beginObject().key("name").string(t.Name);
      if (counted) writeCount(j, (*counts)[i]);
      if (!t.Type.empty()) j.key("type").string(t.Type);
      // The flags from here on are written only when true; an absent one means false.
      if (t.WithoutRowID) j.key("withoutRowId").boolean(true);
      if (t.Strict) j.key("strict").boolean(true);
      if (t.Editable) j.key("editable").boolean(true);
      j.endObject();
    }
    j.endArray();
  });
}

// Counts one table on request, the companion to a ListTablesMeta call with rowCounts=false.
void DBHandler::CountTable(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  auto listed = caches_->schemas.tables(*db);
  if (!listed) {
    logf("CountTable(%s): %v", table, listed.error());
    return answerFailure(w, listed.error(), 500, "Failed to count rows", "COUNT_FAILED");
  }
  // The name is looked up in the table list first because a failed count can be answered as 0
  // below: without this check, a table that does not exist could pass for an empty one.
  bool known =
      std::any_of((*listed)->begin(), (*listed)->end(), [&](const TableSummary& t) { return t.Name == table; });
  if (!known) return response::Error(w, 404, "No such table: " + table, "NOT_FOUND");
  // A client that leaves (the overview closed) stops the count.
  CancelScope scope(nullptr, std::nullopt, r.clientGoneProbe);
  // `scope` is declared before `watch`, so it is destroyed after it and the watch does not outlive
  // what it was given.
  QueryWatch watch(scope);
  auto count = countListedRows(*db, *caches_, {table, {}}, watch);
  // As in the table list: 0 for a table that cannot be counted, a damaged
  // table says so, and a locked file (or a stopped count) fails.
  TableCount entry;
  if (count) {
    entry.rows = *count;
  } else {
    logf("Row count for %s: %v", table, count.error());
    // A stopped count has no total to give, and writing 0 would claim that the table is empty, so
    // Interrupted is answered as a failure here along with Busy.
    if (count.error().is(ErrorKind::Busy) || count.error().is(ErrorKind::Interrupted)) {
      return answerFailure(w, count.error(), 500, "Failed to count rows", "COUNT_FAILED");
    }
    if (count.error().is(ErrorKind::Corrupt)) entry.damage = count.error().message();
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject();
    writeCount(j, entry);
    j.endObject();
  });
}

// Answers the columns from the same schema cache that TableInit uses, but here a failed lookup is
// an error answer and not an empty list.
void DBHandler::GetSchema(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  auto shape = caches_->schemas.table(*db, table);
  if (!shape) {
    logf("GetSchema(%s): %v", table, shape.error());
    answerFailure(w, shape.error(), 500, "Failed to get table schema", "SCHEMA_FAILED");
    return;
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) { writeColumns(j, (*shape)->columns); });
}

void DBHandler::GetIndexes(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  // A failure here is answered as an error, while TableInit shows an empty index list for the same
  // failure.
  auto indexes = tableIndexes(*db, table);
  if (!indexes) {
    logf("GetIndexes(%s): %v", table, indexes.error());
    answerFailure(w, indexes.error(), 500, "Failed to get indexes", "INDEXES_FAILED");
    return;
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) { writeIndexes(j, *indexes); });
}

void DBHandler::GetTriggers(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  auto triggers = tableTriggers(*db, table);
  if (!triggers) {
    logf("GetTriggers(%s): %v", table, triggers.error());
    answerFailure(w, triggers.error(), 500, "Failed to get triggers", "TRIGGERS_FAILED");
    return;
  }
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    // No triggers is answered as null, not []. TableInit writes [] for the same table, so a client
    // has to accept both forms.
    if (triggers->empty()) j.null();
    else writeTriggers(j, *triggers);
  });
}

void DBHandler::GetDDL(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  auto sql = DatabaseManager::GetCreateStatement(*db, table);
  if (!sql) {
    logf("GetDDL(%s): %v", table, sql.error());
    answerFailure(w, sql.error(), 500, "Failed to get the CREATE statement", "DDL_FAILED");
    return;
  }
  // There are two levels to test: an error in `sql` means the lookup itself failed, while an empty
  // `*sql` means it ran and found no such table.
  if (!*sql) return response::Error(w, 404, "No such table: " + table, "NOT_FOUND");
  response::JSON(w, 200, [&](json::JsonWriter& j) { j.beginObject().key("sql").string(**sql).endObject(); });
}

void DBHandler::GetLinks(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;
  auto exists = DatabaseManager::GetCreateStatement(*db, table);
  // Only a lookup that succeeded and found nothing gives the 404. If the lookup failed, the method
  // goes on and the result of tableLinks decides the answer.
  if (exists && !*exists) return response::Error(w, 404, "No such table: " + table, "NOT_FOUND");
  auto links = tableLinks(*db, table);
  if (!links) {
    logf("GetLinks(%s): %v", table, links.error());
    return answerFailure(w, links.error(), 500, "Failed to get foreign keys", "LINKS_FAILED");
  }
  // Used for both directions: the keys this table holds and the keys of others that point at it.
  auto writeKeys = [](json::JsonWriter& j, const std::vector<ForeignKey>& keys) {
    j.beginArray();
    for (const auto& key : keys) {
      j.beginObject();
      writeForeignKeyMembers(j, key);
      j.endObject();
    }
    j.endArray();
  };
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("references");
    writeKeys(j, links->references);
    j.key("referencedBy");
    writeKeys(j, links->referencedBy);
    j.endObject();
  });
}

// Gathers what a table's screen needs in one answer: columns, first page, total, indexes, triggers
// and how rows may be written. Some parts may fail and leave their place empty; a damaged or
// locked file found while counting, or a first page that breaks off, fails the whole request.
void DBHandler::TableInit(http::Request& r, http::ResponseWriter& w) {
  std::string table;
  auto db = getTableDB(r, w, table);
  if (!db) return;

  // A failed schema lookup does not end the request. The text is kept for the "error" member at
  // the end, "columns" becomes [], and `byRowid` comes out false.
  std::string schemaError;
  auto shape = caches_->schemas.table(*db, table);
  if (!shape) {
    schemaError = "获取表结构失败: " + shape.error().message();
    logf("TableInit schema(%s): %v", table, shape.error());
  }
  int64_t total = 0;
  if (auto count = cachedTableRowCount(caches_->counts, *db, table)) {
    total = *count;
  } else {
    logf("TableInit count(%s): %v", table, count.error());
    // Only damage and a lock end the request here; after any other count failure the total stays
    // 0.
    if (fatalForListing(count.error())) {
      answerFailure(w, count.error(), 500, "Failed to count rows", "COUNT_FAILED");
      return;
    }
  }

  // The body is built in a local string and sent at the very end, so a failure found halfway, as
  // with the first page below, can still be answered with an error status and the partial text is
  // dropped.
  std::string body;
  json::JsonWriter j(body);
  j.beginObject().key("columns");
  writeColumns(j, shape ? (*shape)->columns : std::vector<TableInfo>{});
  // "rows" is an object that holds the page, with its own "rows" array inside. Its "columns" is
  // null in every answer; the columns are in the outer member written just above.
  j.key("rows").beginObject().key("columns").null().key("rows");
  // The first page: no filter, no order; a statement that cannot run leaves
  // it empty, but a page cut short by a damaged file fails the answer.
  bool byRowid = shape && (*shape)->keyedByRowid;
  RowPage first = readFirstRows(*db, table, 50, byRowid);
  if (first.problems.iteration) {
    logf("TableInit rows(%s): %v", table, *first.problems.iteration);
    answerFailure(w, *first.problems.iteration, 500, "Failed to query rows", "QUERY_FAILED");
    return;
  }
  j.raw(first.rowsJson);  // "[]" when the statement could not run
  // Blob cells and date texts belong to the page object, so they have to be written before the
  // endObject below, and they are left out when there are none.
  if (!first.problems.blobs.empty()) writeBlobCells(j.key("blobs"), first.problems.blobs);
  if (!first.problems.dates.empty()) writeDateTexts(j.key("dateTexts"), first.problems.dates);
  // The page size repeats the 50 given to readFirstRows, so the two have to change together. A
  // table of 120 rows answers at most 50 of them here, with "total": 120 and "page": 1.
  j.key("total").integer(total).key("page").integer(1).key("pageSize").integer(50).endObject();

  // A failure to read the indexes or, below, the triggers leaves that list empty, and the rest of
  // the answer still goes out.
  auto indexes = tableIndexes(*db, table);
  j.key("indexes");
  writeIndexes(j, indexes ? *indexes : std::vector<IndexEntry>{});
  auto triggers = tableTriggers(*db, table);
  j.key("triggers");
  writeTriggers(j, triggers ? *triggers : std::vector<TriggerEntry>{});
  // How the screen may write: rows addressed by their row id, or a view's
  // writes carried out by its INSTEAD OF triggers.
  if (byRowid) j.key("keyedByRowid").boolean(true);
  // "view" and "insteadOf" are written only for a view; for a table both members are absent.
  if (shape && (*shape)->view) {
    j.key("view").boolean(true);
    auto instead = DatabaseManager::GetInsteadOf(*db, table);
    j.key("insteadOf").beginArray();
    // If the lookup failed, the array stays empty, as it does for a view without such triggers.
    // The `remove` flag is written as "delete".
    if (instead && instead->insert) j.string("insert");
    if (instead && instead->update) j.string("update");
    if (instead && instead->remove) j.string("delete");
    j.endArray();
  }
  // The status is 200 even when the schema could not be read, so a client has to look for "error"
  // to tell that from a table whose columns are really known.
  if (!schemaError.empty()) j.key("error").string(schemaError);
  j.endObject();
  response::JSON(w, 200, std::move(body));
}

}  // namespace tessaly
