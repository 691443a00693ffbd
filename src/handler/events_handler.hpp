// GET ".../events": the change notices of an open database's file as
// server-sent events (service/live/change_feed.hpp), for screens that follow
// the file.
#pragma once

#include <memory>
#include <string>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "service/files/database_manager.hpp"
#include "service/history/change_log.hpp"

namespace tessaly {

class EventsHandler {
 public:
  EventsHandler(std::shared_ptr<DatabaseManager> dbManager, std::shared_ptr<ChangeLog> changes);

  void Events(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<DatabaseManager> dbManager_;
  std::shared_ptr<ChangeLog> changes_;
  // Names this process in resume tokens: a token of an earlier process asks
  // for one refresh, since its notices are gone.
  const std::string epoch_;
};

}  // namespace tessaly
