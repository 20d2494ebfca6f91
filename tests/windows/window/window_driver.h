#pragma once

// Drives mirvoapp.exe's window from outside under wine, as a user's tools
// would: through the controls' ids (app/win32/control_ids.h) and the
// window's messages. Shared by the window test files.
// winsock2.h must come before windows.h,
#include <winsock2.h>
#include <ws2tcpip.h>
// and tlhelp32.h after it.
#include <windows.h>
// The rest in any order.
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "app/win32/control_ids.h"
#include "common/windows/wide_text.h"
#include "tests/capture/jpeg_probe.h"
#include "tests/support/test_support.h"
#include "tests/windows/test_processes.h"

namespace pelvar::test {

using namespace app::win32;
using namespace std::chrono_literals;
using windows::Utf8FromWide;
using windows::WideFromUtf8;

// Wine starts a program's first window slowly on a busy machine.
inline constexpr std::chrono::milliseconds kWindowDeadline = 120s;

// The colour the test paints the whole screen with before sharing starts.
inline constexpr COLORREF kScreenColour = RGB(0, 160, 80);

// Runs the test thread's own messages (its cover window) while waiting.
inline bool WaitPumping(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kWindowDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    ::Sleep(50);
  }
}

inline std::string WindowsPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// mirvoapp.exe (or any program) started as from Explorer: shown normally.
class GuiChild {
 public:
  explicit GuiChild(const std::string& exe) {
    std::wstring command = L"\"" + WideFromUtf8(WindowsPath(exe)) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      throw std::runtime_error("cannot start " + exe);
    }
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
  }
  ~GuiChild() {
    if (Running()) ::TerminateProcess(process_, 1);
    ::CloseHandle(process_);
  }
  GuiChild(const GuiChild&) = delete;
  GuiChild& operator=(const GuiChild&) = delete;

  DWORD pid() const { return pid_; }
  bool Running() const { return ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  std::optional<DWORD> WaitForExit(std::chrono::milliseconds deadline = kWindowDeadline) const {
    if (!WaitPumping([&] { return !Running(); }, deadline)) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// The first top-level window of class `window_class` that process `pid`
// shows (or has, hidden ones included).
inline HWND WindowOf(DWORD pid, const wchar_t* window_class, bool hidden_too = false) {
  struct Search {
    DWORD pid;
    const wchar_t* window_class;
    bool hidden_too;
    HWND found;
  } search{pid, window_class, hidden_too, nullptr};
  ::EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(hwnd, &owner);
        wchar_t name[64] = {};
        ::GetClassNameW(hwnd, name, 64);
        if (owner == s->pid && std::wstring(name) == s->window_class && (s->hidden_too || ::IsWindowVisible(hwnd))) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

inline HWND WaitForWindow(const GuiChild& child, const wchar_t* window_class) {
  HWND found = nullptr;
  WaitPumping([&] { return (found = WindowOf(child.pid(), window_class)) != nullptr || !child.Running(); });
  if (found == nullptr) throw std::runtime_error("no window of class " + Utf8FromWide(window_class));
  return found;
}

// A window's text, asked across processes (WM_GETTEXT is carried over).
inline std::string TextOf(HWND hwnd) {
  DWORD_PTR length = 0;
  if (!::SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 60000, &length)) return "<no answer>";
  std::wstring text(length + 1, L'\0');
  DWORD_PTR got = 0;
  ::SendMessageTimeoutW(hwnd, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 60000,
                        &got);
  text.resize(got);
  return Utf8FromWide(text);
}

inline std::string ItemText(HWND form, int id) { return TextOf(::GetDlgItem(form, id)); }

// A click as the control itself would report it.
inline void Click(HWND form, int id) {
  ::PostMessageW(form, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(form, id)));
}

// A tray menu entry as the menu reports it.
inline void ChooseEntry(HWND form, int id) { ::PostMessageW(form, WM_COMMAND, MAKEWPARAM(id, 0), 0); }

inline bool PageServerRuns() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;  // cannot tell: not "gone"
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  bool found = false;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (::lstrcmpiW(entry.szExeFile, L"mirvoconsole.exe") == 0) found = true;
  }
  ::CloseHandle(snapshot);
  return found;
}

// GET `path` from the page server on 127.0.0.1:`port`; the body of a 200
// answer, or nothing.
inline std::optional<std::string> HttpGet(int port, const std::string& path) {
  StartWinsockForTests();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::nullopt;
  DWORD timeout_ms = 30000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof(timeout_ms));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(s, request.data(), static_cast<int>(request.size()), 0);
    char buffer[65536];
    int got = 0;
    while ((got = ::recv(s, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::closesocket(s);
  const std::size_t body = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200") || body == std::string::npos) return std::nullopt;
  return answer.substr(body + 4);
}

inline std::optional<DecodedImage> Decoded(const std::string& bytes) {
  try {
    return DecodeJpeg(bytes);
  } catch (const std::exception&) {
    return std::nullopt;  // a frame being replaced, or not one yet
  }
}

// A top-most window of one colour over the whole screen, so that what the
// app shares is known. Its window class lives exactly as long as the cover:
// a class left registered by an earlier cover would keep that cover's brush,
// deleted by then, and the next cover would not be painted at all.
class ScreenCover {
 public:
  ScreenCover() {
    brush_ = ::CreateSolidBrush(kScreenColour);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = ::DefWindowProcW;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.hbrBackground = brush_;
    window_class.lpszClassName = kClass;
    if (brush_ == nullptr || ::RegisterClassW(&window_class) == 0) {
      const DWORD error = ::GetLastError();
      if (brush_ != nullptr) ::DeleteObject(brush_);
      throw std::runtime_error("cannot register the cover's window class, error " + std::to_string(error));
    }
    hwnd_ = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kClass, L"", WS_POPUP | WS_VISIBLE,
                              0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr,
                              window_class.hInstance, nullptr);
    if (hwnd_ == nullptr) {
      Release();
      throw std::runtime_error("cannot make the cover window");
    }
    ::UpdateWindow(hwnd_);
    // What the app shares is the screen: wait until it shows the colour.
    if (!WaitPumping([] { return ShowsColourAt(16, 16) && ShowsColourAt(Width() / 4, Height() / 2); })) {
      Release();
      throw std::runtime_error("the screen does not show the cover's colour");
    }
  }
  ~ScreenCover() { Release(); }
  ScreenCover(const ScreenCover&) = delete;
  ScreenCover& operator=(const ScreenCover&) = delete;

  static int Width() { return ::GetSystemMetrics(SM_CXSCREEN); }
  static int Height() { return ::GetSystemMetrics(SM_CYSCREEN); }

 private:
  static constexpr wchar_t kClass[] = L"PelvarTestCover";

  static bool ShowsColourAt(int x, int y) {
    const HDC screen = ::GetDC(nullptr);
    const COLORREF shown = ::GetPixel(screen, x, y);
    ::ReleaseDC(nullptr, screen);
    return shown == kScreenColour;
  }
  void Release() {
    if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
    hwnd_ = nullptr;
    ::UnregisterClassW(kClass, ::GetModuleHandleW(nullptr));
    ::DeleteObject(brush_);
    brush_ = nullptr;
  }

  HBRUSH brush_ = nullptr;
  HWND hwnd_ = nullptr;
};

class Win32WindowTest : public ::testing::Test {
 protected:
  // The app folder as shipped: both programs and the web files, nothing the
  // app writes.
  Win32WindowTest() : folder_({"mirvoconsole.exe", "mirvoapp.exe"}, false) {}

  std::string Exe() const { return folder_ / "mirvoapp.exe"; }
  bool Exists(const std::string& path) const {
    return std::filesystem::exists(std::filesystem::path(WideFromUtf8(path)));
  }
  // The size of the JPEG picture in `path`, or 0 x 0.
  std::pair<int, int> PictureSize(const std::string& path) const {
    const auto image = Exists(path) ? Decoded(ReadFile(path)) : std::nullopt;
    return image ? std::pair{image->width, image->height} : std::pair{0, 0};
  }

  AppFolder folder_;
};

// The DPI the run gives the desktop ($PELVAR_LOG_PIXELS, run_in_desktop.sh), 96 unless set.
inline int DesktopDpi() {
  const char* set = std::getenv("PELVAR_LOG_PIXELS");
  return set != nullptr && *set != '\0' ? std::atoi(set) : 96;
}

// A control's place in the window's client area.
inline RECT PlaceOf(HWND form, int id) {
  RECT place{};
  ::GetWindowRect(::GetDlgItem(form, id), &place);
  ::MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&place), 2);
  return place;
}

// A key press as the system queues it for the control with the focus.
inline void PressKey(HWND control, WPARAM key) { ::PostMessageW(control, WM_KEYDOWN, key, 1); }

// A left click on the tray icon, as the shell reports it to the icon's window.
inline void ClickTrayIcon(DWORD pid) { ::PostMessageW(WindowOf(pid, kTrayWindowClass, true), kTrayMessage, 1, WM_LBUTTONUP); }

// A control's text set from outside, as a user's typing or pasting ends.
inline void SetText(HWND form, int id, const std::string& text) {
  const std::wstring wide = WideFromUtf8(text);
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(::GetDlgItem(form, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()), SMTO_ABORTIFHUNG,
                        60000, &result);
}

// A check box set from outside; throws if the box does not take it (a busy
// app may leave the message unanswered for a while, so it is asked again).
inline void SetCheck(HWND form, int id, bool on) {
  const HWND box = ::GetDlgItem(form, id);
  const LRESULT wanted = on ? BST_CHECKED : BST_UNCHECKED;
  if (!WaitPumping([&] {
        DWORD_PTR result = 0;
        ::SendMessageTimeoutW(box, BM_SETCHECK, static_cast<WPARAM>(wanted), 0, SMTO_NORMAL, 60000, &result);
        return ::SendMessageTimeoutW(box, BM_GETCHECK, 0, 0, SMTO_NORMAL, 60000, &result) != 0 &&
               static_cast<LRESULT>(result) == wanted;
      })) {
    throw std::runtime_error("check box " + std::to_string(id) + " not set");
  }
}

// Makes the shell of this wine prefix (the test's own copy) open HTML files
// with `program`, given the file's name as its one argument.
inline void HtmlOpensWith(const std::string& program) {
  const auto set = [](const std::wstring& key, const std::wstring& value) {
    const LSTATUS status = ::RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, value.c_str(),
                                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) throw std::runtime_error("cannot set " + Utf8FromWide(key));
  };
  set(L".html", L"PelvarTest.Opened");
  set(L"PelvarTest.Opened\\shell\\open\\command", L"\"" + WideFromUtf8(WindowsPath(program)) + L"\" \"%1\"");
}

}  // namespace pelvar::test
