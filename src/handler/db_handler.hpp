// The database endpoints: open, close, save and info of a database file, the
// table metadata and row endpoints, and the user's history and settings.
// One object, its operations split across files by area.
#pragma once

#include <memory>
#include <string>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "service/caches/table_caches.hpp"
#include "service/files/database_manager.hpp"
#include "service/files/file_manager.hpp"
#include "service/history/change_history.hpp"
#include "service/history/change_recorder.hpp"
#include "service/import/import_spool.hpp"
#include "service/users/history_manager.hpp"
#include "service/users/settings_manager.hpp"

namespace tessaly {

class DBHandler {
 public:
  DBHandler(std::shared_ptr<DatabaseManager> dbManager, std::shared_ptr<FileManager> fileManager,
            std::shared_ptr<HistoryManager> history, std::shared_ptr<SettingsManager> settings,
            std::shared_ptr<TableCaches> caches, std::shared_ptr<ChangeLog> changes = nullptr)
      : dbManager_(std::move(dbManager)),
        fileManager_(std::move(fileManager)),
        history_(std::move(history)),
        settings_(std::move(settings)),
        caches_(std::move(caches)),
        changes_(std::move(changes)),
        changeHistory_(changes_ ? std::make_shared<ChangeHistory>(changes_) : nullptr) {}

  // Lifecycle (database.cpp)
  void Open(http::Request& r, http::ResponseWriter& w);
  void Close(http::Request& r, http::ResponseWriter& w);
  void Save(http::Request& r, http::ResponseWriter& w);
  void Info(http::Request& r, http::ResponseWriter& w);
  // GET reads, PUT {"enforced": bool} chooses whether foreign keys are
  // enforced on this database (foreign_key_setting.cpp).
  void ForeignKeys(http::Request& r, http::ResponseWriter& w);
  // A consistent copy of the file as a download (file_transfer.cpp).
  void Download(http::Request& r, http::ResponseWriter& w);

  // Table metadata (table.cpp)
  void ListTables(http::Request& r, http::ResponseWriter& w);
  void ListTablesMeta(http::Request& r, http::ResponseWriter& w);
  // GET ".../schema/outline": every table's column names and index and
  // trigger counts in one answer (service/schema_outline.hpp).
  void GetSchemaOutline(http::Request& r, http::ResponseWriter& w);
  // One table's exact row count, for an overview that shows counts as they come.
  void CountTable(http::Request& r, http::ResponseWriter& w);
  void GetSchema(http::Request& r, http::ResponseWriter& w);
  void GetIndexes(http::Request& r, http::ResponseWriter& w);
  void GetTriggers(http::Request& r, http::ResponseWriter& w);
  // The CREATE statement of a table or view as the file keeps it.
  void GetDDL(http::Request& r, http::ResponseWriter& w);
  void GetLinks(http::Request& r, http::ResponseWriter& w);
  // GET ".../references?v.<column>=<equals text>": per key pointing at the
  // table, how many rows point at the row with those values.
  void GetReferences(http::Request& r, http::ResponseWriter& w);
  void TableInit(http::Request& r, http::ResponseWriter& w);

  // Rows (data.cpp)
  void GetRows(http::Request& r, http::ResponseWriter& w);
  void GetFacets(http::Request& r, http::ResponseWriter& w);
  // GET ".../chart?x=&y=&agg=&series=&<the listing's filters>": the filtered
  // rows grouped and summed up by the engine (service/rows/view_chart.hpp).
  void GetChart(http::Request& r, http::ResponseWriter& w);
  // GET ".../export?format=csv|json|sql&<the listing's parameters>": every
  // row the listing shows, streamed as a file.
  void ExportRows(http::Request& r, http::ResponseWriter& w);
  void InsertRow(http::Request& r, http::ResponseWriter& w);
  void UpdateRow(http::Request& r, http::ResponseWriter& w);
  void DeleteRow(http::Request& r, http::ResponseWriter& w);
  void BatchRows(http::Request& r, http::ResponseWriter& w);

  // Cell bytes (cells.cpp)
  void GetCell(http::Request& r, http::ResponseWriter& w);
  void PutCell(http::Request& r, http::ResponseWriter& w);

  // Import of CSV/JSON files (imports.cpp)
  void CreateImport(http::Request& r, http::ResponseWriter& w);
  void PutImportPiece(http::Request& r, http::ResponseWriter& w);
  void PreviewImport(http::Request& r, http::ResponseWriter& w);
  void RunImport(http::Request& r, http::ResponseWriter& w);
  void DeleteImport(http::Request& r, http::ResponseWriter& w);

  // Structure changes: preview and apply (schema.cpp)
  void PreviewSchema(http::Request& r, http::ResponseWriter& w);
  void ApplySchema(http::Request& r, http::ResponseWriter& w);

  // The file's change history, a change's rows, undo and redo (changes.cpp)
  void ListChanges(http::Request& r, http::ResponseWriter& w);
  void GetChange(http::Request& r, http::ResponseWriter& w);
  void UndoChange(http::Request& r, http::ResponseWriter& w);
  void RedoChange(http::Request& r, http::ResponseWriter& w);
  void RestoreChange(http::Request& r, http::ResponseWriter& w);

  // History and settings (settings.cpp)
  void History(http::Request& r, http::ResponseWriter& w);
  void SettingsGet(http::Request& r, http::ResponseWriter& w);
  void SettingsPut(http::Request& r, http::ResponseWriter& w);

 private:
  // The open handle of {dbID} for its owner; otherwise writes 400 "dbID is
  // required" or 404 "Database not found" and returns null.
  DatabaseManager::Handle getDB(http::Request& r, http::ResponseWriter& w);
  // The caller's changes to the file, recorded in the change log.
  Recording recording(const http::Request& r) const;
  // False (answered 404 HISTORY_OFF) when no change log is kept.
  bool historyReady(http::ResponseWriter& w);
  // getDB and historyReady plus the change {id} (400 INVALID_CHANGE_ID);
  // null when answered.
  DatabaseManager::Handle getChangeDB(http::Request& r, http::ResponseWriter& w, int64_t& id);
  void replayChange(http::Request& r, http::ResponseWriter& w, bool undo);
  // getDB plus the {tableName} check (400 "tableName is required").
  DatabaseManager::Handle getTableDB(http::Request& r, http::ResponseWriter& w, std::string& table);

  std::shared_ptr<DatabaseManager> dbManager_;
  std::shared_ptr<FileManager> fileManager_;
  std::shared_ptr<HistoryManager> history_;
  std::shared_ptr<SettingsManager> settings_;
  std::shared_ptr<TableCaches> caches_;
  std::shared_ptr<ChangeLog> changes_;  // where row edits, cell uploads and imports are recorded; may be null
  std::shared_ptr<ChangeHistory> changeHistory_;
  std::shared_ptr<ImportSpool> imports_ = std::make_shared<ImportSpool>();
};

}  // namespace tessaly
