// Hands its error output on to a process that outlives it, as a program
// that starts a helper of its own would:
//   stderr_heir_tool        starts a copy of itself with "hold", which
//                           inherits its standard handles, writes that
//                           copy's process id to the file named by
//                           $PELVAR_HEIR_FILE, and waits until it is ended;
//   stderr_heir_tool hold   waits until it is ended.

#include <windows.h>

#include <cstdlib>
#include <string>

#include "tests/windows/test_processes.h"

int main(int argc, char** argv) {
  if (argc == 1) {
    const char* ready_file = std::getenv("PELVAR_HEIR_FILE");
    if (ready_file == nullptr) return 2;
    wchar_t self[MAX_PATH] = {};
    if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 3;
    std::wstring command = L"\"" + std::wstring(self) + L"\" hold";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      return 4;
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    pelvar::test::WriteFile(ready_file, std::to_string(info.dwProcessId) + "\n");
  } else if (argc != 2 || std::string(argv[1]) != "hold") {
    return 2;
  }
  ::Sleep(INFINITE);
}
