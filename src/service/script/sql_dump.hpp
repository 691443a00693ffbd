// A database written out as an SQL script that rebuilds it: the schema, then
// every row as an INSERT statement, in the form the sqlite3 shell's `.dump`
// writes (and reads back with `.read`).
//
// The script is
//   PRAGMA foreign_keys=OFF;
//   BEGIN TRANSACTION;
//   CREATE TABLE ...; INSERT INTO ... VALUES(...); ...   (table by table)
//   CREATE INDEX / VIEW / TRIGGER ...;                    (after every table)
//   COMMIT;
// Values come back exactly: integers and reals as they are stored (a real
// always with a point or an exponent, so it stays a real; infinities as
// 1e999), text quoted as is (text holding a NUL byte as a cast of its
// bytes), BLOBs as X'...'. Generated columns are left to the engine; a
// virtual table is recreated through the schema table, as the shell does.
//
// Everything is read in one read transaction, so the script is one state of
// the file however long the stream takes; rows go out as they are read, so
// memory does not grow with the file.
#pragma once

#include <string>
#include <vector>

#include "service/files/export_stream.hpp"
#include "service/sqlite/database.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"

namespace tessaly {

struct DumpRequest {
  // Tables and views to write, with their indexes and triggers; empty: all.
  std::vector<std::string> tables;
  std::string fileName;  // offered to the browser
};

// Streams the script to `out`. A failure before the first byte is returned
// (NotFound code NOT_FOUND for a named table that does not exist, Busy for
// a lock held elsewhere, the engine's error); after it, the stream is broken
// off so it never looks complete. `scope` ends the dump early (the reader
// left), also breaking the stream off.
Status dumpDatabase(sqlite::Database& db, const DumpRequest& request, const CancelScope& scope, ExportStream& out);

// One value as an SQL literal, appended to `sql` (the dump's form).
void appendSqlLiteral(std::string& sql, const sqlite::Statement& row, int column);

}  // namespace tessaly
