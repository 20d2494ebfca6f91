// Holds a port for a test, as another program would:
//   listen_tool PORT ipv4|ipv6|dual|none READY_FILE
// listens on PORT (or holds nothing with "none"), then creates READY_FILE
// and waits until it is ended.

#include <windows.h>

#include <cstdlib>
#include <string>

#include "common/native_handles.h"
#include "common/windows/wide_text.h"
#include "tests/windows/test_processes.h"

// The arguments as UTF-16: READY_FILE may lie in a folder whose name the ANSI
// code page cannot hold.
int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  const std::string family = pelvar::windows::Utf8FromWide(argv[2]);
  pelvar::UniqueSocket held;
  if (family != "none") {
    held = pelvar::test::ListenOn(static_cast<std::uint16_t>(std::wcstol(argv[1], nullptr, 10)), family);
    if (!held) return 3;
  }
  pelvar::test::WriteFile(pelvar::windows::Utf8FromWide(argv[3]), "ready");
  ::Sleep(INFINITE);
}
