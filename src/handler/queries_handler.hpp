// The SQL console's memory of each user: the history of runs and the saved
// queries. Every endpoint acts on the caller's own book only.
//
//   GET    /api/queries/history        ?q= (search text) &limit= (1..500)
//   DELETE /api/queries/history
//   GET    /api/queries/saved
//   POST   /api/queries/saved          {"name","sql"}
//   PUT    /api/queries/saved/{id}     {"name"?,"sql"?}
//   DELETE /api/queries/saved/{id}
#pragma once

#include <memory>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "service/console/query_book.hpp"

namespace tessaly {

class QueriesHandler {
 public:
  explicit QueriesHandler(std::shared_ptr<QueryBook> book) : book_(std::move(book)) {}

  void History(http::Request& r, http::ResponseWriter& w);
  void ClearHistory(http::Request& r, http::ResponseWriter& w);
  void ListSaved(http::Request& r, http::ResponseWriter& w);
  void CreateSaved(http::Request& r, http::ResponseWriter& w);
  void UpdateSaved(http::Request& r, http::ResponseWriter& w);
  void DeleteSaved(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<QueryBook> book_;
};

}  // namespace tessaly
