// DBHandler: the user's history of opened databases and settings.
#include "handler/db_handler.hpp"
#include "http/auth_middleware.hpp"
#include "http/json_reader.hpp"
#include "http/json_response.hpp"

namespace tessaly {

void DBHandler::History(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  std::string body = encodeHistory(settings_->Load(user->ID).history);
  response::JSON(w, 200, std::move(body));
}

void DBHandler::SettingsGet(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  std::string body = encodeUserSettings(settings_->Load(user->ID));
  response::JSON(w, 200, std::move(body));
}

void DBHandler::SettingsPut(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  auto value = http::parseFirstJsonValue(r.body);
  if (!value || !(value->is_object() || value->is_null())) {
    response::Error(w, 400, "Invalid request body");
    return;
  }
  auto given = decodeUserSettings(*value);
  if (!given) {
    response::Error(w, 400, "Invalid request body");
    return;
  }
  settings_->UpdateSettings(user->ID, *given);
  response::JSON(w, 200, [](http::JsonWriter& j) { j.beginObject().key("status").string("ok").endObject(); });
}

}  // namespace tessaly
