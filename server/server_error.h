#pragma once

#include <stdexcept>
#include <string>

#include "common/system_reason.h"

namespace pelvar::server {

// The kinds of error the page server names in the error page's status text
// ("Application error " + kind) and in system-log entries.
namespace error_kind {
inline constexpr char kRequest[] = "RequestError";    // a request that cannot be read
inline constexpr char kSocket[] = "SocketError";      // a failed or timed-out read or write
inline constexpr char kFileOpen[] = "FileOpenError";  // a web file that exists but cannot be opened
inline constexpr char kAction[] = "ActionError";      // the web module has no such action
inline constexpr char kThread[] = "ThreadError";      // no thread could be started for a connection
inline constexpr char kInternal[] = "InternalError";  // anything else (out of memory, for example)
}  // namespace error_kind

// An error of the page server with the name of its kind and the place that
// raised it (shown as the first back-trace line of the error page).
class ServerError : public std::runtime_error {
 public:
  ServerError(std::string kind, const std::string& message, std::string where = {})
      : std::runtime_error(message), kind_(std::move(kind)), where_(std::move(where)) {}
  const std::string& kind() const noexcept { return kind_; }
  const std::string& where() const noexcept { return where_; }

 private:
  std::string kind_;
  std::string where_;
};

// "Unable to open file \"<name>\": <system's reason>", as every failed open reports.
ServerError FileOpenError(const std::string& name, int error_number, std::string where);

}  // namespace pelvar::server
