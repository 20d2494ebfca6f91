#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The test runs inside wine's virtual desktop, whose exit code does not reach
// the shell: the result goes to the file $PELVAR_RESULT_FILE as well.
int main(int argc, char** argv) {
  // The places of the app's window in physical pixels, as the app itself sees them.
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  if (const auto set_context = reinterpret_cast<SetContextFn>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")))) {
    set_context(reinterpret_cast<HANDLE>(-4));  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Written beside it and renamed into place, so that it is read whole.
  if (const char* file = std::getenv("PELVAR_RESULT_FILE"); file != nullptr && *file != '\0') {
    const std::string part = std::string(file) + ".part";
    if (FILE* out = std::fopen(part.c_str(), "w")) {
      std::fprintf(out, "%d\n", result);
      std::fclose(out);
      ::MoveFileExA(part.c_str(), file, MOVEFILE_REPLACE_EXISTING);
    }
  }
  return result;
}
