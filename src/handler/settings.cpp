// DBHandler: the user's history of opened databases and settings.
#include <climits>

#include <algorithm>
#include <initializer_list>

#include "handler/db_handler.hpp"
#include "http/auth_middleware.hpp"
#include "http/json_response.hpp"
#include "json/reader.hpp"

namespace tessaly {
namespace {

// What the client can have chosen: anything else (an unknown theme, a
// megabyte of "language") is refused rather than stored.
bool acceptable(const UserSettings& s) {
  // An empty value passes as "not chosen". Anything else has to match a listed name exactly, so
  // "dark" is accepted and "Dark" is refused.
  auto oneOf = [](const std::string& value, std::initializer_list<std::string_view> known) {
    return value.empty() || std::find(known.begin(), known.end(), value) != known.end();
  };
  if (!oneOf(s.theme, {"light", "dark", "auto"}) || !oneOf(s.locale, {"zh-CN", "en-US"})) return false;
  // A history of exactly kMaxEntries passes; a longer one refuses the whole update instead of
  // being trimmed.
  if (s.history.size() > HistoryManager::kMaxEntries) return false;
  // The sizes are bytes, not characters, so a name in Chinese reaches the limit with fewer
  // characters than one in ASCII. An empty history passes.
  return std::all_of(s.history.begin(), s.history.end(),
                     [](const HistoryEntry& e) { return e.path.size() <= PATH_MAX && e.name.size() <= PATH_MAX; });
}

}  // namespace

// Answers only the history part of the same settings that SettingsGet sends whole.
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

// Parses, decodes and checks the body before anything is stored, so a refused request leaves the
// settings as they were. The user comes from requireUser and not from the body.
void DBHandler::SettingsPut(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  auto value = json::parseFirstJsonValue(r.body);
  // A top-level null is let through to the decoder like an object; arrays, strings, numbers and
  // booleans are refused here.
  if (!value || !(value->is_object() || value->is_null())) {
    response::Error(w, 400, "Invalid request body", "INVALID_BODY");
    return;
  }
  auto given = decodeUserSettings(*value);
  if (!given || !acceptable(*given)) {
    response::Error(w, 400, "Invalid request body", "INVALID_BODY");
    return;
  }
  settings_->UpdateSettings(user->ID, *given);
  response::JSON(w, 200, [](json::JsonWriter& j) { j.beginObject().key("status").string("ok").endObject(); });
}

}  // namespace tessaly
