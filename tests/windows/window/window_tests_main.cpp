#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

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
  if (const char* file = std::getenv("PELVAR_RESULT_FILE"); file != nullptr && *file != '\0') {
    if (FILE* out = std::fopen(file, "w")) {
      std::fprintf(out, "%d\n", result);
      std::fclose(out);
    }
  }
  return result;
}
