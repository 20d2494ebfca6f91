// Linked only, never run: one of each narrow way a path can reach the system
// on Windows, for the test of the build's check (check-narrow-paths.sh).
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "memo.txt";
  int found = std::filesystem::exists(path) ? 1 : 0;  // read in the ANSI code page
  std::ifstream stream(path);
  found += stream.good() ? 1 : 0;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    std::fclose(file);
    ++found;
  }
  const HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  return found;
}
