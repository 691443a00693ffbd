// DBHandler: rows.
#include "handler/db_handler.hpp"
#include "http/json_response.hpp"

namespace tessaly {

void DBHandler::GetRows(http::Request&, http::ResponseWriter& w) { response::Error(w, 501, "Not implemented"); }
void DBHandler::InsertRow(http::Request&, http::ResponseWriter& w) { response::Error(w, 501, "Not implemented"); }
void DBHandler::UpdateRow(http::Request&, http::ResponseWriter& w) { response::Error(w, 501, "Not implemented"); }
void DBHandler::DeleteRow(http::Request&, http::ResponseWriter& w) { response::Error(w, 501, "Not implemented"); }

}  // namespace tessaly
