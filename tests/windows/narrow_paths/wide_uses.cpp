// Linked only, never run: the same calls as narrow_uses.cpp the way this code
// makes them, which the build's check (check-narrow-paths.sh) lets pass.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/file_path.h"
#include "common/windows/wide_text.h"

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "C:/memo.txt";
  int found = std::filesystem::exists(pelvar::FileSystemPath(path)) ? 1 : 0;
  std::ifstream stream(pelvar::FileSystemPath(path));
  found += stream.good() ? 1 : 0;
  const std::wstring wide = pelvar::windows::WidePath(path).value_or(L"");
  if (std::FILE* file = ::_wfopen(wide.c_str(), L"rb")) {
    std::fclose(file);
    ++found;
  }
  const HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  return found;
}
