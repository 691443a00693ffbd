// Importing CSV/TSV and JSON files into a table.
//
// The file is read as a stream, a block at a time, so memory does not grow
// with its size: text in GBK is converted to UTF-8 on the way (iconv), a
// UTF-8 byte order mark is skipped. CSV follows RFC 4180 (fields quoted with
// the quote character, a doubled quote inside stands for one, quoted fields
// may hold delimiters and line breaks; CRLF, LF and CR end records; blank
// lines are skipped); a quote inside an unquoted field is taken literally,
// anything but a delimiter or a line end after a closing quote is an error.
// JSON is either one array of objects or one object a line (NDJSON); keys
// become columns, nested values are kept as their JSON text.
//
// All rows go in through one prepared INSERT inside one transaction under
// the file's write gate: the import happens whole or not at all. Errors name
// the line (and for JSON the column) where they happened.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/history/change_recorder.hpp"
#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

// What becomes of a CSV record whose number of fields differs from the
// header's (or the first record's): it fails the import, it is left out, or
// a short one gets NULL for its missing fields (a long one still fails:
// dropping fields would lose data without a word).
enum class RaggedRows { Fail, Skip, Pad };

struct ImportDialect {
  std::string format = "csv";  // "csv", "json" (an array of objects) or "ndjson"
  char delimiter = ',';
  char quote = '"';                // '\0': no quoting
  bool header = true;              // CSV: the first record names the columns
  std::string encoding = "utf-8";  // "utf-8" or "gbk"
  RaggedRows ragged = RaggedRows::Fail;
};

// A CSV record with another number of fields than the others.
struct RaggedLine {
  int64_t line = 0;  // where it starts, from 1
  size_t fields = 0;
  std::string text;  // its fields joined by the delimiter, cut at kRaggedTextLimit bytes
};

struct ImportColumn {
  std::string name;
  std::string type;  // declared type: "INTEGER", "REAL" or "TEXT" when inferred
  // Of the values the type was inferred from, those a numeric column would
  // keep as text (the engine converts only text that reads as a number), and
  // the first of them; for the preview to warn before the import.
  int64_t notNumbers = 0;
  std::string firstNotNumber;
};

struct ImportPreview {
  ImportDialect dialect;
  std::vector<ImportColumn> columns;                          // names and inferred types
  std::vector<std::vector<std::optional<std::string>>> rows;  // the first records
  // The ragged records among the records read (the first kPreviewRows of
  // them), and how many were short and long; none of them is in `rows`.
  std::vector<RaggedLine> ragged;
  int64_t raggedShort = 0;
  int64_t raggedLong = 0;
};

constexpr size_t kRaggedTextLimit = 200;

// How many records the preview shows and how many the types are inferred from.
constexpr size_t kPreviewRows = 20;
constexpr size_t kInferRows = 1000;

// Guesses format, encoding, delimiter and header from the start of the file.
[[nodiscard]] Result<ImportDialect> detectDialect(const std::string& path);

// The columns (types inferred from the first kInferRows records) and the
// first kPreviewRows records under `dialect`. Ragged CSV records do not fail
// the preview: they are listed, whatever `dialect.ragged` says.
[[nodiscard]] Result<ImportPreview> previewImport(const std::string& path, const ImportDialect& dialect);

// The declared type that fits every value of a column: INTEGER when all are
// whole numbers (no leading zeros, within 64 bits), REAL when all are
// numbers, TEXT otherwise or when all are empty.
std::string inferType(const std::vector<std::string_view>& values);

struct ImportPlan {
  std::string table;
  // Create the table with `columns` (one per source column, in order);
  // otherwise insert into the existing table by `mapping`.
  bool create = false;
  std::vector<ImportColumn> columns;
  std::vector<std::pair<size_t, std::string>> mapping;  // source column position -> table column
};

struct ImportProgress {
  int64_t rows = 0;
  int64_t bytesRead = 0;
  int64_t bytesTotal = 0;
};

struct ImportCounts {
  int64_t rows = 0;     // inserted
  int64_t skipped = 0;  // ragged records left out (RaggedRows::Skip)
  int64_t padded = 0;   // short records completed with NULL (RaggedRows::Pad)
};

// Runs the import; what it inserted and passed over. `progress` is called every
// few tens of thousands of rows; `stop` (may be null) ends the import early
// (ErrorKind::Interrupted), leaving the file as it was. The import is one
// transaction, recorded to `recording` as an "import" change.
[[nodiscard]] Result<ImportCounts> runImport(sqlite::Database& db, const std::string& path,
                                             const ImportDialect& dialect, const ImportPlan& plan,
                                             const std::function<void(const ImportProgress&)>& progress,
                                             const std::function<bool()>& stop, const Recording& recording = {});

}  // namespace tessaly
