#pragma once

#include <string>
#include <string_view>

namespace pelvar::server {

// Where request errors are recorded. Implementations must be safe to call
// from many connection threads at once and must not throw.
class RequestLog {
 public:
  virtual ~RequestLog() = default;
  // Records "Error (<kind>) handling request : <message>".
  virtual void RequestError(std::string_view kind, std::string_view message) noexcept = 0;
};

// The text of a request-error entry.
std::string RequestErrorText(std::string_view kind, std::string_view message);

// The system log: ident "mirvoconsole", priority LOG_ERR. A write the system
// refuses is ignored.
class SystemRequestLog final : public RequestLog {
 public:
  SystemRequestLog();
  ~SystemRequestLog() override;
  SystemRequestLog(const SystemRequestLog&) = delete;
  SystemRequestLog& operator=(const SystemRequestLog&) = delete;
  void RequestError(std::string_view kind, std::string_view message) noexcept override;
};

}  // namespace pelvar::server
