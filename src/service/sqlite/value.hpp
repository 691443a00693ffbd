// Values that travel between the server and SQLite.
//
// A Value is bound by its kind: NULL as NULL, int64_t as INTEGER, double as
// REAL, std::string as TEXT and Blob as BLOB. There is no boolean: callers
// bind true/false as the integers 1 and 0, as SQLite stores them anyway.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tessaly::sqlite {

// Raw bytes to be bound or read as a BLOB; a separate type so that bytes are
// never mistaken for TEXT.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// The storage class of one value of the current row.
enum class ColumnType { Integer, Float, Text, Blob, Null };

}  // namespace tessaly::sqlite
