// The SQL access layer in one include: values, statements, connections,
// the pooled Database handle, interruption and identifier quoting. None of
// these headers includes sqlite3.h.
#pragma once

#include "service/sqlite/connection.hpp"
#include "service/sqlite/database.hpp"
#include "service/sqlite/interrupter.hpp"
#include "service/sqlite/process.hpp"
#include "service/sqlite/quote.hpp"
#include "service/sqlite/regexp.hpp"
#include "service/sqlite/statement.hpp"
#include "service/sqlite/value.hpp"
