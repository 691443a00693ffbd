// DBHandler: table metadata.
#include "handler/db_handler.hpp"
#include "http/json_response.hpp"

namespace tessaly {

void DBHandler::ListTables(http::Request&, http::ResponseWriter& w) { response::Error(w, 501, "Not implemented"); }
void DBHandler::ListTablesMeta(http::Request&, http::ResponseWriter& w) { response::Error(w, 501, "Not implemented"); }
void DBHandler::GetSchema(http::Request&, http::ResponseWriter& w) { response::Error(w, 501, "Not implemented"); }
void DBHandler::GetIndexes(http::Request&, http::ResponseWriter& w) { response::Error(w, 501, "Not implemented"); }
void DBHandler::GetTriggers(http::Request&, http::ResponseWriter& w) { response::Error(w, 501, "Not implemented"); }
void DBHandler::TableInit(http::Request&, http::ResponseWriter& w) { response::Error(w, 501, "Not implemented"); }

}  // namespace tessaly
