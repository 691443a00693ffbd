// DBHandler: the per-database setting "Enforce foreign keys".
#include "service/users/foreign_key_setting.hpp"
#include "handler/db_handler.hpp"
#include "handler/failure.hpp"
#include "http/auth_middleware.hpp"
#include "http/json_response.hpp"
#include "json/reader.hpp"
#include "util/log.hpp"

namespace tessaly {
namespace {

// The violations member is left out when there are none, so a client must treat its absence as an
// empty list.
void answerSetting(http::ResponseWriter& w, const ForeignKeySetting& setting) {
  response::JSON(w, 200, [&](json::JsonWriter& j) {
    j.beginObject().key("enforced").boolean(setting.enforced).key("declared").boolean(setting.declared);
    j.key("chosen").boolean(setting.chosen);
    if (!setting.violations.empty()) {
      j.key("violations").beginArray();
      for (const auto& v : setting.violations) {
        j.beginObject().key("table").string(v.table).key("parent").string(v.parent).key("count").integer(v.count);
        j.endObject();
      }
      j.endArray();
    }
    j.endObject();
  });
}

}  // namespace

// One handler for reading and changing: a PUT stores a new choice, any other method applies the
// existing one. Both answer with the resulting setting.
void DBHandler::ForeignKeys(http::Request& r, http::ResponseWriter& w) {
  const UserInfo* user = http::requireUser(r, w);
  if (!user) return;
  auto db = getDB(r, w);
  if (!db) return;
  // getDB gives the connection to work on; this second lookup gives the file's path, which
  // together with the user ID is what the setting is looked up by.
  auto opened = dbManager_->Find(r.param("dbID"));
  if (!opened) return response::Error(w, 404, "Database not found", "DB_NOT_FOUND");

  // Empty means no choice was sent, which has to stay distinct from a choice of false.
  std::optional<bool> enforced;
  if (r.method == "PUT") {
    auto body = json::parseObjectBody(r.body);
    const auto* value = body ? json::findMember(*body, "enforced") : nullptr;
    // One check covers a body that does not parse, a missing member and a value of the wrong type,
    // such as 1 or "true".
    if (!value || !value->is_bool()) return response::Error(w, 400, "Invalid request body", "INVALID_BODY");
    enforced = value->get_bool();
  }
  auto setting = enforced ? chooseForeignKeys(*db, *settings_, user->ID, opened->webdavPath, *enforced)
                          : applyForeignKeySetting(*db, *settings_, user->ID, opened->webdavPath);
  if (!setting) {
    logf("ForeignKeys(%s): %v", opened->webdavPath, setting.error());
    return answerFailure(w, setting.error(), 500, "Failed to read database", "READ_FAILED");
  }
  answerSetting(w, *setting);
}

}  // namespace tessaly
