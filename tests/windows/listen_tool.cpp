// Holds a port for a test, as another program would:
//   listen_tool PORT ipv4|ipv6|dual|none READY_FILE
// listens on PORT (or holds nothing with "none"), then creates READY_FILE
// and waits until it is ended.

#include <windows.h>

#include <cstdlib>
#include <string>

#include "common/native_handles.h"
#include "tests/windows/test_processes.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string family = argv[2];
  pelvar::UniqueSocket held;
  if (family != "none") {
    held = pelvar::test::ListenOn(static_cast<std::uint16_t>(std::atoi(argv[1])), family);
    if (!held) return 3;
  }
  pelvar::test::WriteFile(argv[3], "ready");
  ::Sleep(INFINITE);
}
