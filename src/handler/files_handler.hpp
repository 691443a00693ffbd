// GET "/api/files/list": one directory below the caller's own folder, for the
// file picker; the upload and creation of database files in it.
#pragma once

#include <memory>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "service/files/file_manager.hpp"

namespace tessaly {

class FilesHandler {
 public:
  explicit FilesHandler(std::shared_ptr<FileManager> fileManager) : fileManager_(std::move(fileManager)) {}
  void List(http::Request& r, http::ResponseWriter& w);
  // POST "/api/files/upload?path=…[&overwrite=true]" and POST
  // "/api/files/create" (file_transfer.cpp).
  void Upload(http::Request& r, http::ResponseWriter& w);
  void Create(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<FileManager> fileManager_;
};

}  // namespace tessaly
