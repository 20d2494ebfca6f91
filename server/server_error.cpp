/*
 * Makes the FileOpenError ServerError; OpenFileErrorText builds its message from the name and
 * error number.
 */
#include "server/server_error.h"

#include "common/whole_file.h"

namespace pelvar::server {

ServerError FileOpenError(const std::string& name, int error_number, std::string where) {
  return ServerError(error_kind::kFileOpen, OpenFileErrorText(name, error_number), std::move(where));
}

}  // namespace pelvar::server
