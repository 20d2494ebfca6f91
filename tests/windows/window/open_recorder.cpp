// Stands in for the program the shell opens a document with: writes the
// name it was given (its one argument, as UTF-8) to the file named by
// %PELVAR_OPENED_RECORD%, replaced whole, so a test sees which file the app
// asked the shell to open.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <string>

#include "common/windows/wide_text.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr) return 1;
  const std::string opened = count > 1 ? pelvar::windows::Utf8FromWide(arguments[1]) : std::string();
  ::LocalFree(arguments);
  wchar_t record[4096];
  const DWORD length = ::GetEnvironmentVariableW(L"PELVAR_OPENED_RECORD", record, 4096);
  if (length == 0 || length >= 4096) return 1;
  const std::wstring part = std::wstring(record) + L".part";
  const HANDLE file =
      ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  const BOOL wrote = ::WriteFile(file, opened.data(), static_cast<DWORD>(opened.size()), &written, nullptr);
  ::CloseHandle(file);
  if (!wrote || !::MoveFileExW(part.c_str(), record, MOVEFILE_REPLACE_EXISTING)) return 1;
  return 0;
}
