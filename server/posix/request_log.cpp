#include "server/request_log.h"

#include <syslog.h>

#include "common/program_names.h"

namespace pelvar::server {

namespace {
constexpr const char* kIdent = kPageServerName;
// The entry's text, "Error (%s) handling request : %s", with each part given by length.
constexpr char kEntryFormat[] = "Error (%.*s) handling request : %.*s";
}  // namespace

SystemRequestLog::SystemRequestLog() { ::openlog(kIdent, LOG_PID | LOG_NDELAY, LOG_USER); }

SystemRequestLog::~SystemRequestLog() { ::closelog(); }

void SystemRequestLog::RequestError(std::string_view kind, std::string_view message) noexcept {
  ::syslog(LOG_ERR, kEntryFormat, static_cast<int>(kind.size()), kind.data(), static_cast<int>(message.size()),
           message.data());
}

}  // namespace pelvar::server
