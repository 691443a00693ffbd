// The comparison of an open database with another file of the user's or a
// copy its change history keeps: a summary, the differing rows page by page,
// and the SQL script that turns one into the other (service/compare/).
//
// The other side is named by ?path= (a file in the caller's folder, checked
// as the open endpoint checks it, opened for reading only) or ?snapshot=
// (the id of a change of this file that kept a copy of it).
#pragma once

#include <memory>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "service/files/database_manager.hpp"
#include "service/files/file_manager.hpp"
#include "service/history/change_log.hpp"

namespace tessaly {

class CompareHandler {
 public:
  CompareHandler(std::shared_ptr<DatabaseManager> databases, std::shared_ptr<FileManager> files,
                 std::shared_ptr<ChangeLog> changes)
      : databases_(std::move(databases)), files_(std::move(files)), changes_(std::move(changes)) {}

  // GET .../compare: the summary.
  void Summary(http::Request& r, http::ResponseWriter& w);
  // GET .../compare/rows?table=&kind=onlyLeft|onlyRight|changed&page=&pageSize=
  void Rows(http::Request& r, http::ResponseWriter& w);
  // GET .../compare/patch: the script, as a download.
  void Patch(http::Request& r, http::ResponseWriter& w);
  // POST .../compare/apply, body {"confirm": true}: the patch run on the
  // open database, all or nothing, as one change of its history.
  void Apply(http::Request& r, http::ResponseWriter& w);

 private:
  struct Target;
  // The open database of {dbID} (its owner's) and the other side, opened;
  // otherwise answers and returns nothing.
  std::unique_ptr<Target> target(http::Request& r, http::ResponseWriter& w);

  std::shared_ptr<DatabaseManager> databases_;
  std::shared_ptr<FileManager> files_;
  std::shared_ptr<ChangeLog> changes_;  // may be null: no snapshots
};

}  // namespace tessaly
