// Words for a broken foreign key. The engine says only "FOREIGN KEY
// constraint failed"; a user needs the column, the value and the table the
// value should exist in, or which rows still point at a row being removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "service/sqlite/database.hpp"
#include "util/error.hpp"

namespace tessaly {

// `failure` with a message naming what broke, when it is the engine's
// foreign key refusal of a write of `data` (column -> value; empty for a
// delete) to `table`; otherwise `failure` as it is. Its kind and code stay.
Error explainForeignKeyFailure(sqlite::Database& db, const std::string& table, const boost::json::object& data,
                               const Error& failure);

// Rows that point at nothing, as PRAGMA foreign_key_check finds them: per
// table and key, how many, and the table they should point into.
struct ForeignKeyViolation {
  std::string table;
  std::string parent;
  int64_t count = 0;
};

[[nodiscard]] Result<std::vector<ForeignKeyViolation>> foreignKeyViolations(sqlite::Database& db);

}  // namespace tessaly
