// mirvoapp.exe: the capture app on Windows. Refuses a second copy (the named
// mutex of the executable's name), checks that the web folder and the page
// server stand beside it, then runs the main window. Ends with exit code 0 on
// every path.

#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/capture/gdi/gdi_source.h"
#include "app/startup_checks.h"
#include "app/win32/main_window.h"
#include "app/windows/win32_event_loop.h"
#include "common/app_dir.h"
#include "common/instance_lock.h"
#include "common/windows/wide_text.h"

namespace {

using pelvar::windows::WideFromUtf8;

std::string ExecutablePath() {
  std::wstring name(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return {};
    if (length < name.size()) {
      name.resize(length);
      return pelvar::windows::Utf8FromWide(name);
    }
    name.resize(name.size() * 2);
  }
}

// A start-up error box: error icon, one OK button (style 16), waiting for the
// user. Paths show with the system's separator.
void ShowErrorBox(const std::string& caption, const std::string& text) {
  std::wstring wide = WideFromUtf8(text);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  ::MessageBoxW(nullptr, wide.c_str(), WideFromUtf8(caption).c_str(), MB_OK | MB_ICONERROR);
}

// The screen of the primary display through GDI, whatever the settings (GDI
// needs no permission and keeps nothing between sessions).
pelvar::app::SourceFactory GdiSources() {
  return [](const pelvar::AppSettings&, pelvar::capture::StatusListener) {
    return std::unique_ptr<pelvar::capture::CaptureSource>(std::make_unique<pelvar::capture::gdi::GdiSource>());
  };
}

int Run() {
  using namespace pelvar;
  using namespace pelvar::app;

  // Until the checks pass, the title is the executable's name without extension.
  std::string path = ExecutablePath();
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::string title = TitleOfExecutable(path);
  std::optional<SingleInstanceLock> lock;
  try {
    lock = SingleInstanceLock::TryAcquire(title);
  } catch (const std::exception& error) {
    // The mutex itself failed (not another copy): say why rather than end silently.
    ShowErrorBox(title, error.what());
    return 0;
  }
  if (!lock) return 0;  // another copy runs

  const std::string app_dir = AppDir();
  if (const auto problem = StartUpProblem(app_dir)) {
    ShowErrorBox(title, *problem);
    return 0;
  }
  RemoveLeftoversOfWrites(app_dir);

  // The common controls of version 6 (the manifest asks for them): the
  // up-down arrows of the number fields and the error report's dialog.
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_UPDOWN_CLASS};
  ::InitCommonControlsEx(&controls);

  app::windows::Win32EventLoop loop;
  win32::TForm1 Form1(app_dir, loop, GdiSources());
  Form1.Show();
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    Form1.PreviewKey(message);  // key preview: the window sees the key first
    if (!Form1.closed() && ::IsDialogMessageW(Form1.hwnd(), &message)) continue;  // Tab between the controls
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  try {
    return Run();
  } catch (const std::exception& error) {
    ::MessageBoxW(nullptr, WideFromUtf8(error.what()).c_str(), L"Pelvar Screen Sharing", MB_OK | MB_ICONERROR);
    return 0;
  } catch (...) {
    return 0;
  }
}
