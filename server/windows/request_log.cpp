#include "server/request_log.h"

#include <windows.h>

#include <atomic>

#include "common/program_names.h"
#include "common/windows/wide_text.h"

namespace pelvar::server {

namespace {

// The Application event log's source "mirvoconsole", registered once per
// process. No message file is registered with it (the installer's business),
// so the Event Viewer shows the entry's text as the event's one insertion string.
std::atomic<HANDLE> event_source = nullptr;

}  // namespace

SystemRequestLog::SystemRequestLog() {
  if (event_source.load() == nullptr) {
    event_source = ::RegisterEventSourceW(nullptr, windows::WideFromUtf8(kPageServerName).c_str());
  }
}

SystemRequestLog::~SystemRequestLog() {
  if (const HANDLE source = event_source.exchange(nullptr); source != nullptr) ::DeregisterEventSource(source);
}

void SystemRequestLog::RequestError(std::string_view kind, std::string_view message) noexcept {
  const HANDLE source = event_source.load();
  if (source == nullptr) return;
  try {
    const std::wstring text = windows::WideFromUtf8(RequestErrorText(kind, message));
    const wchar_t* strings[] = {text.c_str()};
    // A write the system refuses (a full log, for one) is ignored.
    ::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  } catch (const std::exception&) {
    // Out of memory: the entry is lost, the request error itself was handled.
  }
}

}  // namespace pelvar::server
