#include "common/system_reason.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "common/windows/wide_text.h"

namespace pelvar {

// On Windows the number is a system error code (GetLastError, WSAGetLastError).
std::string SystemReason(int error_number) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error_number), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring reason = length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
  if (text != nullptr) ::LocalFree(text);
  // The system's texts end in ".\r\n"; the messages around them add their own ending.
  while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' || reason.back() == L' ' ||
                             reason.back() == L'.')) {
    reason.pop_back();
  }
  if (reason.empty()) return "System error " + std::to_string(error_number);
  try {
    return windows::Utf8FromWide(reason);
  } catch (const std::exception&) {
    return "System error " + std::to_string(error_number);
  }
}

std::string SystemPathText(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

}  // namespace pelvar
