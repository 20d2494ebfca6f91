#include "server/server_error.h"

#include <string.h>

namespace pelvar::server {

std::string SystemReason(int error_number) {
  char buffer[128];
  return ::strerror_r(error_number, buffer, sizeof buffer);  // GNU form: thread-safe, returns the text
}

ServerError FileOpenError(const std::string& name, int error_number, std::string where) {
  return ServerError(error_kind::kFileOpen, "Unable to open file \"" + name + "\": " + SystemReason(error_number),
                     std::move(where));
}

}  // namespace pelvar::server
