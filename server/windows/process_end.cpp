#include "server/process_end.h"

#include <windows.h>

namespace pelvar::server {

namespace {

// Every way the console asks its programs to end: Ctrl+C, Ctrl+Break, the
// console window closed, log-off, shut-down. The answer is the same as to
// SIGTERM on POSIX: end at once with exit code 0.
BOOL WINAPI EndOnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      EndProcessNow(0);
    default:
      return FALSE;
  }
}

}  // namespace

void EndAtOnceWhenAsked() { ::SetConsoleCtrlHandler(EndOnConsoleEvent, TRUE); }

// TerminateProcess, not ExitProcess: as _exit on POSIX, nothing of the
// process runs any more (no static destructors, no library shut-down while
// connection threads still serve).
void EndProcessNow(int exit_code) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(exit_code));
  ::ExitProcess(static_cast<UINT>(exit_code));  // only should the first one fail
}

void WaitForever() {
  while (true) ::Sleep(INFINITE);
}

}  // namespace pelvar::server
