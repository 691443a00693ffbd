/*
 * Holds the fixed vocabulary of error codes and picks a general one from the HTTP status when an
 * answer has no code of its own. The table and the status switch are separate: nothing here ties
 * them together, so a code returned by the switch must also be entered in the table. Both hand out
 * views of string literals, which stay valid for the whole run.
 */
#include "http/error_codes.hpp"

#include <array>

namespace tessaly::http {
namespace {

// The size is written out, so it must change with the list: one entry too many fails to compile,
// while one too few leaves an empty view at the end. Entries stand in byte order, where "_" sorts
// after the capitals, which is why NOT_AUTHENTICATED comes before NOT_A_DATABASE.
constexpr std::array<std::string_view, 114> kCodes{
    "AUTH_DENIED",
    "AUTH_FAILED",
    "BAD_REQUEST",
    "BATCH_EMPTY",
    "BATCH_TOO_LARGE",
    "BUSY",
    "CELL_NULL",
    "CHANGE_ALREADY_UNDONE",
    "CHANGE_CONFLICT",
    "CHANGE_NOT_FOUND",
    "CHANGE_NOT_RESTORABLE",
    "CHANGE_NOT_UNDOABLE",
    "CHANGE_NOT_UNDONE",
    "CHART_FAILED",
    "CHART_NOT_NUMERIC",
    "CHART_TOO_MANY_BINS",
    "CLOSE_FAILED",
    "COLUMN_NOT_FOUND",
    "COLUMN_REQUIRED",
    "COMPARE_FAILED",
    "COMPARE_SIDE_REQUIRED",
    "COMPARE_TIMEOUT",
    "CONFIRM_REQUIRED",
    "CONFLICT",
    "CONSTRAINT",
    "COPY_FAILED",
    "COUNT_FAILED",
    "CROSS_SITE",
    "DATA_REQUIRED",
    "DB_ID_REQUIRED",
    "DB_LOCKED",
    "DB_NOT_FOUND",
    "DDL_FAILED",
    "DELETE_FAILED",
    "EDIT_CONFLICT",
    "EMPTY_SQL",
    "ERROR",
    "FACET_FAILED",
    "FILE_EXISTS",
    "FILE_READ_FAILED",
    "FORBIDDEN",
    "HISTORY_FAILED",
    "HISTORY_OFF",
    "HOST_NOT_ALLOWED",
    "IMPORT_FAILED",
    "INDEXES_FAILED",
    "INFO_FAILED",
    "INSERT_FAILED",
    "INTERNAL",
    "INVALID_BODY",
    "INVALID_CHANGE",
    "INVALID_CHANGE_ID",
    "INVALID_CHART",
    "INVALID_DIALECT",
    "INVALID_FACET",
    "INVALID_FILTER",
    "INVALID_FILTERS",
    "INVALID_KEY",
    "INVALID_PATH",
    "INVALID_REQUEST",
    "INVALID_SESSION",
    "INVALID_SORT",
    "INVALID_TABLE_NAME",
    "INVALID_USER",
    "LINKS_FAILED",
    "LIST_TABLES_FAILED",
    "METHOD_NOT_ALLOWED",
    "MULTI_STATEMENT",
    "NAME_TAKEN",
    "NEEDS_CONFIRM",
    "NOT_AUTHENTICATED",
    "NOT_A_DATABASE",
    "NOT_FOUND",
    "NO_ROWID",
    "NO_ROW_KEY",
    "NO_WRITABLE_COLUMNS",
    "OFFSET_REQUIRED",
    "OPEN_FAILED",
    "PATH_REQUIRED",
    "PATH_TRAVERSAL",
    "PROVIDER_UNAVAILABLE",
    "QUERY_FAILED",
    "READ_CELL_FAILED",
    "READ_FAILED",
    "READ_ONLY",
    "READ_ONLY_COLUMNS",
    "REPLAY_FAILED",
    "ROW_ERROR",
    "ROW_NOT_FOUND",
    "SAVE_FAILED",
    "SAVE_UNSUPPORTED",
    "SCHEMA_FAILED",
    "SCRIPT_FAILED",
    "SCRIPT_TRANSACTION",
    "SELECT_ONLY",
    "SERVER_BUSY",
    "SERVER_ERROR",
    "SERVER_STOPPING",
    "SESSION_EXPIRED",
    "SIGN_IN_EXPIRED",
    "SIGN_IN_INCOMPLETE",
    "SQL_ERROR",
    "SQL_REFUSED",
    "SQL_REQUIRED",
    "TABLE_REQUIRED",
    "TOO_LARGE",
    "TRANSACTION_OPEN",
    "TRIGGERS_FAILED",
    "UNAUTHORIZED",
    "UPDATE_FAILED",
    "UPLOAD_FAILED",
    "VIEW_READ_ONLY",
    "WRITE_CELL_FAILED",
    "WRITE_FAILED",
};

}  // namespace

// The result is never empty, so an answer that relies on it still carries a code.
std::string_view errorCodeForStatus(int status) {
  switch (status) {
    case 400: return "BAD_REQUEST";
    case 401: return "UNAUTHORIZED";
    case 403: return "FORBIDDEN";
    case 404: return "NOT_FOUND";
    case 405: return "METHOD_NOT_ALLOWED";
    case 409: return "CONFLICT";
    case 413: return "TOO_LARGE";
    case 503: return "BUSY";
    // 503 has its own case above and does not get here; 500 and 502 give SERVER_ERROR, while 422,
    // or any other unlisted status below 500, gives ERROR.
    default: return status >= 500 ? "SERVER_ERROR" : "ERROR";
  }
}

// The span refers to the static table and copies nothing, so callers may keep it.
std::span<const std::string_view> allErrorCodes() { return kCodes; }

}  // namespace tessaly::http
