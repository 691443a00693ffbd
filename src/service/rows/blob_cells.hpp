// Reading and writing the bytes of one cell, addressed by table, key and
// column (media_type.hpp tells what kind of file they are).
//
// The row listing writes a BLOB of up to kInlineBlobLimit bytes as text made
// of its bytes; a larger one is written as the object {"blobSize": N}, which
// no write endpoint accepts as a value, so it can never be saved back over
// the real bytes. The bytes themselves are read with readCell.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "service/history/change_recorder.hpp"
#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

constexpr size_t kInlineBlobLimit = 64 * 1024;
// The largest file one cell upload takes (413 above it).
constexpr size_t kMaxCellUploadBytes = 32 * 1024 * 1024;

// A row's address: a WHERE clause (starting with " WHERE ") and its values.
struct CellKey {
  std::string where;
  std::vector<sqlite::Value> params;
};

struct CellBytes {
  bool isNull = false;
  bool isBlob = false;
  std::string bytes;  // the value's bytes (numbers as their text)
};

// The cell of `column` in the one row `key` names. NotFound when no row
// matches, InvalidInput when several do.
[[nodiscard]] Result<CellBytes> readCell(sqlite::Database& db, const std::string& table, const std::string& column,
                                         const CellKey& key);

// Stores `bytes` as a BLOB in the cell of `column` of the one row `key` names,
// through the file's write gate, recorded to `recording` as a "cell" change. TooBig above kMaxCellUploadBytes; NotFound
// and InvalidInput as for readCell.
[[nodiscard]] Status writeCell(sqlite::Database& db, const std::string& table, const std::string& column,
                               const CellKey& key, std::string bytes, const std::function<bool()>& stop,
                               const Recording& recording = {});

}  // namespace tessaly
