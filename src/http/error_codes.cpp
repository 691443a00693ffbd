#include "http/error_codes.hpp"

#include <array>
#include <utility>

namespace tessaly::http {
namespace {

// Fixed message parts and their codes. A code, once given, never changes:
// clients translate by it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 64> kByMessage{{
    {"Attempted to write read-only columns", "READ_ONLY_COLUMNS"},
    {"Authentication denied by provider", "AUTH_DENIED"},
    {"Authentication failed", "AUTH_FAILED"},
    {"Column not found", "COLUMN_NOT_FOUND"},
    {"Database cannot be saved atomically", "SAVE_UNSUPPORTED"},
    {"Database connection not found", "DB_NOT_FOUND"},
    {"Database file is read-only", "READ_ONLY"},
    {"Database not found", "DB_NOT_FOUND"},
    {"Failed to close database", "CLOSE_FAILED"},
    {"Failed to copy the database", "COPY_FAILED"},
    {"Failed to count rows", "COUNT_FAILED"},
    {"Failed to count values", "FACET_FAILED"},
    {"Failed to delete rows", "DELETE_FAILED"},
    {"Failed to get foreign keys", "LINKS_FAILED"},
    {"Failed to get indexes", "INDEXES_FAILED"},
    {"Failed to get table schema", "SCHEMA_FAILED"},
    {"Failed to get the CREATE statement", "DDL_FAILED"},
    {"Failed to get triggers", "TRIGGERS_FAILED"},
    {"Failed to insert row", "INSERT_FAILED"},
    {"Failed to list tables", "LIST_TABLES_FAILED"},
    {"Failed to open database", "OPEN_FAILED"},
    {"Failed to query rows", "QUERY_FAILED"},
    {"Failed to read cell", "READ_CELL_FAILED"},
    {"Failed to read database", "READ_FAILED"},
    {"Failed to read database file info", "INFO_FAILED"},
    {"Failed to read the file", "FILE_READ_FAILED"},
    {"Failed to read the upload", "UPLOAD_FAILED"},
    {"Failed to save database", "SAVE_FAILED"},
    {"Failed to start the upload", "UPLOAD_FAILED"},
    {"Failed to store the piece", "UPLOAD_FAILED"},
    {"Failed to update rows", "UPDATE_FAILED"},
    {"Failed to write cell", "WRITE_CELL_FAILED"},
    {"Identity provider unavailable", "PROVIDER_UNAVAILABLE"},
    {"Import failed", "IMPORT_FAILED"},
    {"Internal Server Error", "INTERNAL"},
    {"Invalid filters JSON", "INVALID_FILTERS"},
    {"Invalid key", "INVALID_KEY"},
    {"Invalid path", "INVALID_PATH"},
    {"Invalid request body", "INVALID_BODY"},
    {"Invalid save path", "INVALID_PATH"},
    {"Invalid session", "INVALID_SESSION"},
    {"Invalid state parameter", "SIGN_IN_EXPIRED"},
    {"Invalid table name", "INVALID_TABLE_NAME"},
    {"Invalid user ID", "INVALID_USER"},
    {"Missing code or state parameter", "SIGN_IN_INCOMPLETE"},
    {"No valid filters provided", "NO_ROW_KEY"},
    {"Not authenticated", "NOT_AUTHENTICATED"},
    {"Path traversal denied", "PATH_TRAVERSAL"},
    {"Request body too large", "TOO_LARGE"},
    {"Server busy, try again", "SERVER_BUSY"},
    {"Session expired", "SESSION_EXPIRED"},
    {"Table has no writable columns", "NO_WRITABLE_COLUMNS"},
    {"The cell is NULL", "CELL_NULL"},
    {"column is required", "COLUMN_REQUIRED"},
    {"data is required", "DATA_REQUIRED"},
    {"dbID is required", "DB_ID_REQUIRED"},
    {"key must be a JSON object of key columns", "INVALID_KEY"},
    {"offset is required", "OFFSET_REQUIRED"},
    {"path is required", "PATH_REQUIRED"},
    {"table is required", "TABLE_REQUIRED"},
    {"tableName is required", "TABLE_REQUIRED"},
    {"仅支持 SELECT 查询导出", "SELECT_ONLY"},
    {"缺少 sql 参数", "SQL_REQUIRED"},
    {"请求体解析失败", "INVALID_REQUEST"},
}};

std::string_view byStatus(int status) {
  switch (status) {
    case 400: return "BAD_REQUEST";
    case 401: return "UNAUTHORIZED";
    case 403: return "FORBIDDEN";
    case 404: return "NOT_FOUND";
    case 405: return "METHOD_NOT_ALLOWED";
    case 409: return "CONFLICT";
    case 413: return "TOO_LARGE";
    case 503: return "BUSY";
    default: return status >= 500 ? "SERVER_ERROR" : "ERROR";
  }
}

}  // namespace

std::string_view errorCodeFor(int status, std::string_view message) {
  std::string_view fixed = message.substr(0, message.find(": "));
  for (const auto& [text, code] : kByMessage) {
    if (text == fixed) return code;
  }
  // "数据库 <id> 未找到或未打开"
  if (message.starts_with("数据库 ") && message.ends_with(" 未找到或未打开")) return "DB_NOT_FOUND";
  return byStatus(status);
}

}  // namespace tessaly::http
