// mirvoapp.exe under wine, in a virtual desktop on a private X server (see
// run_in_desktop.sh): the real start-up, window, sharing and Exit, driven
// from outside as a user's tools would, through the controls' ids
// (app/win32/control_ids.h) and the window's messages.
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
#include <optional>
#include <string>
#include <vector>

#include "app/win32/control_ids.h"
#include "common/windows/wide_text.h"
#include "tests/capture/jpeg_probe.h"
#include "tests/support/test_support.h"
#include "tests/windows/test_processes.h"

namespace pelvar::test {
namespace {

using namespace app::win32;
using namespace std::chrono_literals;
using windows::Utf8FromWide;
using windows::WideFromUtf8;

// Wine starts a program's first window slowly on a busy machine.
constexpr std::chrono::milliseconds kWindowDeadline = 120s;

// The colour the test paints the whole screen with before sharing starts.
constexpr COLORREF kScreenColour = RGB(0, 160, 80);

// Runs the test thread's own messages (its cover window) while waiting.
bool WaitPumping(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kWindowDeadline) {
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

std::string WindowsPath(std::string path) {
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
HWND WindowOf(DWORD pid, const wchar_t* window_class, bool hidden_too = false) {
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

HWND WaitForWindow(const GuiChild& child, const wchar_t* window_class) {
  HWND found = nullptr;
  WaitPumping([&] { return (found = WindowOf(child.pid(), window_class)) != nullptr || !child.Running(); });
  if (found == nullptr) throw std::runtime_error("no window of class " + Utf8FromWide(window_class));
  return found;
}

// A window's text, asked across processes (WM_GETTEXT is carried over).
std::string TextOf(HWND hwnd) {
  DWORD_PTR length = 0;
  if (!::SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 60000, &length)) return "<no answer>";
  std::wstring text(length + 1, L'\0');
  DWORD_PTR got = 0;
  ::SendMessageTimeoutW(hwnd, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 60000,
                        &got);
  text.resize(got);
  return Utf8FromWide(text);
}

std::string ItemText(HWND form, int id) { return TextOf(::GetDlgItem(form, id)); }

// A click as the control itself would report it.
void Click(HWND form, int id) {
  ::PostMessageW(form, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(form, id)));
}

// A tray menu entry as the menu reports it.
void ChooseEntry(HWND form, int id) { ::PostMessageW(form, WM_COMMAND, MAKEWPARAM(id, 0), 0); }

bool PageServerRuns() {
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
std::optional<std::string> HttpGet(int port, const std::string& path) {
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

std::optional<DecodedImage> Decoded(const std::string& bytes) {
  try {
    return DecodeJpeg(bytes);
  } catch (const std::exception&) {
    return std::nullopt;  // a frame being replaced, or not one yet
  }
}

// A top-most window of one colour over the whole screen, so that what the
// app shares is known.
class ScreenCover {
 public:
  ScreenCover() {
    brush_ = ::CreateSolidBrush(kScreenColour);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = ::DefWindowProcW;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.hbrBackground = brush_;
    window_class.lpszClassName = L"PelvarTestCover";
    ::RegisterClassW(&window_class);
    hwnd_ = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, L"PelvarTestCover", L"",
                              WS_POPUP | WS_VISIBLE, 0, 0, ::GetSystemMetrics(SM_CXSCREEN),
                              ::GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr, window_class.hInstance, nullptr);
    ::UpdateWindow(hwnd_);
  }
  ~ScreenCover() {
    ::DestroyWindow(hwnd_);
    ::DeleteObject(brush_);
  }
  ScreenCover(const ScreenCover&) = delete;
  ScreenCover& operator=(const ScreenCover&) = delete;

 private:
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

TEST_F(Win32WindowTest, FirstStartWithoutSettingsThenASecondCopyThenExit) {
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; })) << ItemText(form, kMemo1);
  EXPECT_EQ(TextOf(form), "Pelvar Screen Sharing - [ Stop ]");
  EXPECT_EQ(ReadFile(folder_.web("memo.txt")), "Hello World!\r\n");
  EXPECT_EQ(PictureSize(folder_.web("desktop.jpg")), (std::pair{320, 240})) << "the stop image";
  EXPECT_FALSE(Exists(folder_ / "mirvo.ini")) << "nothing is saved before Save or Start";

  struct Shown {
    int id;
    std::string text;
    bool enabled;
  };
  for (const Shown& control :
       {Shown{kButton3, "[ Start ] ", true}, Shown{kButton8, "[ Pause ]", false}, Shown{kButton4, "[ Stop ]", false},
        Shown{kSpinEdit1, "8080", true}, Shown{kSpinEdit2, "1000", true}, Shown{kButton1, "Run", true},
        Shown{kCheckBox4, "Automatic start", true}, Shown{kLabel7, "User guide", true}}) {
    const HWND item = ::GetDlgItem(form, control.id);
    EXPECT_EQ(TextOf(item), control.text) << "control " << control.id;
    EXPECT_EQ(::IsWindowEnabled(item) != FALSE, control.enabled) << "control " << control.id;
  }
  EXPECT_EQ(::SendMessageW(::GetDlgItem(form, kCheckBox1), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(ItemText(form, kComboBox1).rfind("http://", 0), 0u) << ItemText(form, kComboBox1);

  {
    GuiChild second(Exe());
    EXPECT_EQ(second.WaitForExit(), std::optional<DWORD>(0)) << "a second copy ends at once with 0";
    EXPECT_EQ(WindowOf(second.pid(), kMainWindowClass), nullptr);
  }
  EXPECT_TRUE(app.Running());

  ChooseEntry(form, kMenuItem1);  // Exit
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_FALSE(PageServerRuns());
}

TEST_F(Win32WindowTest, StartSharesTheScreenPauseStopAndExitEndsThePageServer) {
  folder_.WriteSettings();
  ScreenCover cover;
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
  EXPECT_EQ(ItemText(form, kSpinEdit1), std::to_string(folder_.port()));

  Click(form, kButton3);  // Start
  ASSERT_TRUE(WaitPumping([&] { return TextOf(form).starts_with("Pelvar Screen Sharing - [ Start ]"); }))
      << TextOf(form);
  // The buttons follow the caption within the same handler; wait for them.
  EXPECT_TRUE(WaitPumping([&] {
    return !::IsWindowEnabled(::GetDlgItem(form, kButton3)) && ::IsWindowEnabled(::GetDlgItem(form, kButton8)) &&
           ::IsWindowEnabled(::GetDlgItem(form, kButton4));
  })) << "Start disabled, Pause and Stop enabled";

  // The page server hands out frames of the whole screen, the cover's colour
  // where the app's window does not stand.
  std::optional<DecodedImage> frame;
  const bool shared = WaitPumping([&] {
    const auto body = HttpGet(folder_.port(), "/desktop.jpg");
    frame = body ? Decoded(*body) : std::nullopt;
    return frame && frame->width == ::GetSystemMetrics(SM_CXSCREEN) && frame->height == ::GetSystemMetrics(SM_CYSCREEN);
  });
  ASSERT_TRUE(shared) << "no frame of the screen's size over HTTP";
  ASSERT_EQ(frame->components, 3);
  // Left of the app's window, which opens at the top right.
  const std::vector<int> mean = frame->Mean(16, frame->height / 4, frame->width / 4, frame->height / 2);
  EXPECT_NEAR(mean[0], GetRValue(kScreenColour), 8);
  EXPECT_NEAR(mean[1], GetGValue(kScreenColour), 8);
  EXPECT_NEAR(mean[2], GetBValue(kScreenColour), 8);

  Click(form, kButton8);  // Pause
  ASSERT_TRUE(WaitPumping([&] { return TextOf(form).starts_with("Pelvar Screen Sharing - [ Pause ]"); }))
      << TextOf(form);
  EXPECT_EQ(ItemText(form, kButton8), "[ Pause ]");
  Click(form, kButton4);  // Stop
  ASSERT_TRUE(WaitPumping([&] { return TextOf(form) == "Pelvar Screen Sharing - [ Stop ]"; })) << TextOf(form);
  EXPECT_EQ(ItemText(form, kButton3), "[ Start ] ");
  EXPECT_EQ(ItemText(form, kButton4), "[ Stop ]");

  Click(form, kButton3);  // sharing again, then Exit while it runs
  ASSERT_TRUE(WaitPumping([&] { return TextOf(form).starts_with("Pelvar Screen Sharing - [ Start ]"); }));
  ASSERT_TRUE(WaitPumping([&] { return HttpGet(folder_.port(), "/desktop.jpg").has_value(); }));
  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_FALSE(PageServerRuns()) << "Exit leaves no page server";
  EXPECT_EQ(PictureSize(folder_.web("desktop.jpg")), (std::pair{320, 240})) << "the stop image is left behind";
}

// The DPI the run gives the desktop ($PELVAR_LOG_PIXELS, run_in_desktop.sh), 96 unless set.
int DesktopDpi() {
  const char* set = std::getenv("PELVAR_LOG_PIXELS");
  return set != nullptr && *set != '\0' ? std::atoi(set) : 96;
}

// A control's place in the window's client area.
RECT PlaceOf(HWND form, int id) {
  RECT place{};
  ::GetWindowRect(::GetDlgItem(form, id), &place);
  ::MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&place), 2);
  return place;
}

TEST_F(Win32WindowTest, LaidOutForTheDesktopsDpi) {
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
  const int dpi = DesktopDpi();
  auto scaled = [dpi](int pixels) { return ::MulDiv(pixels, dpi, 96); };
  RECT client{};
  ::GetClientRect(form, &client);
  EXPECT_EQ(client.right, scaled(560)) << "at " << dpi << " DPI";
  EXPECT_EQ(client.bottom, scaled(500));
  struct Place {
    int id;
    int left, top, width, height;
  };
  for (const Place& p :
       {Place{kImage1, 9, 8, 192, 192}, Place{kMemo1, 9, 225, 539, 114}, Place{kButton3, 17, 392, 170, 63},
        Place{kButton4, 369, 392, 170, 63}, Place{kEdit1, 209, 177, 339, 23}, Place{kLabel7, 440, 475, 103, 15}}) {
    const RECT place = PlaceOf(form, p.id);
    EXPECT_EQ(place.left, scaled(p.left)) << "control " << p.id;
    EXPECT_EQ(place.top, scaled(p.top)) << "control " << p.id;
    EXPECT_EQ(place.right - place.left, scaled(p.width)) << "control " << p.id;
    EXPECT_EQ(place.bottom - place.top, scaled(p.height)) << "control " << p.id;
  }
  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
}

// A key press as the system queues it for the control with the focus.
void PressKey(HWND control, WPARAM key) { ::PostMessageW(control, WM_KEYDOWN, key, 1); }

TEST_F(Win32WindowTest, TheWindowSeesKeysBeforeTheFocusedControl) {
  folder_.WriteSettings();
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
  std::filesystem::remove(std::filesystem::path(WideFromUtf8(folder_ / "mirvo.ini")));

  PressKey(::GetDlgItem(form, kMemo1), VK_F9);  // Start, from the memo
  EXPECT_TRUE(WaitPumping([&] { return TextOf(form).starts_with("Pelvar Screen Sharing - [ Start ]"); }))
      << TextOf(form);
  EXPECT_TRUE(Exists(folder_ / "mirvo.ini")) << "Start stores the settings";
  PressKey(::GetDlgItem(form, kEdit1), VK_F9);  // Pause, from the title field
  EXPECT_TRUE(WaitPumping([&] { return TextOf(form).starts_with("Pelvar Screen Sharing - [ Pause ]"); }))
      << TextOf(form);

  std::filesystem::remove(std::filesystem::path(WideFromUtf8(folder_ / "mirvo.ini")));
  std::filesystem::remove(std::filesystem::path(WideFromUtf8(folder_.web("memo.txt"))));
  PressKey(::GetDlgItem(form, kSpinEdit2), VK_F5);  // Save
  EXPECT_TRUE(WaitPumping([&] { return Exists(folder_ / "mirvo.ini") && Exists(folder_.web("memo.txt")); }));
  EXPECT_EQ(ReadFile(folder_.web("memo.txt")), "Hello World!\r\n");

  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_FALSE(PageServerRuns());
}

// A left click on the tray icon, as the shell reports it to the icon's window.
void ClickTrayIcon(DWORD pid) { ::PostMessageW(WindowOf(pid, kTrayWindowClass, true), kTrayMessage, 1, WM_LBUTTONUP); }

TEST_F(Win32WindowTest, AutomaticStartSharesFromTheTrayAndTrayClicksShowAndHideTheWindow) {
  folder_.WriteSettings("Speed=1000\r\nAutomaticstart=1\r\n");
  GuiChild app(Exe());
  HWND form = nullptr;
  ASSERT_TRUE(WaitPumping([&] {
    form = WindowOf(app.pid(), kMainWindowClass, true);
    return form != nullptr && TextOf(form).starts_with("Pelvar Screen Sharing - [ Start ]") && !::IsWindowVisible(form);
  })) << "sharing, and the window hidden in the tray";
  EXPECT_TRUE(WaitPumping([&] { return HttpGet(folder_.port(), "/desktop.jpg").has_value(); }));
  EXPECT_EQ(::SendMessageW(::GetDlgItem(form, kCheckBox4), BM_GETCHECK, 0, 0), BST_CHECKED);

  ClickTrayIcon(app.pid());
  EXPECT_TRUE(WaitPumping([&] { return ::IsWindowVisible(form) && !::IsIconic(form); })) << "shown, normal";
  ClickTrayIcon(app.pid());
  EXPECT_TRUE(WaitPumping([&] { return !::IsWindowVisible(form); })) << "back in the tray";
  EXPECT_TRUE(TextOf(form).starts_with("Pelvar Screen Sharing - [ Start ]")) << "sharing goes on";

  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_FALSE(PageServerRuns());
}

// A control's text set from outside, as a user's typing or pasting ends.
void SetText(HWND form, int id, const std::string& text) {
  const std::wstring wide = WideFromUtf8(text);
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(::GetDlgItem(form, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()), SMTO_ABORTIFHUNG,
                        60000, &result);
}

// A check box set from outside; throws if the box does not take it (a busy
// app may leave the message unanswered for a while, so it is asked again).
void SetCheck(HWND form, int id, bool on) {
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

// The settings file as the Linux app writes it: the same keys in the same
// order, CR LF, whether Save or Start writes it.
TEST_F(Win32WindowTest, SettingsFileBytesAfterSaveAndStart) {
  folder_.WriteSettings();
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
  const std::string port = "Port=" + std::to_string(folder_.port()) + "\r\n";
  struct Case {
    int button;
    bool show_mouse, gray, half, automatic;
    const char* speed;
    const char* title;
    std::string expected;
  };
  const Case cases[] = {
      {kButton2, false, true, true, true, "2500", "Lesson 5",
       "[Configuration]\r\n" + port +
           "Speed=2500\r\nShowMousePointer=0\r\nGrayScale=1\r\nScreen12=1\r\nAutomaticstart=1\r\nTitle=Lesson 5\r\n"},
      {kButton3, true, false, false, false, "1000", "Class-1",
       "[Configuration]\r\n" + port +
           "Speed=1000\r\nShowMousePointer=1\r\nGrayScale=0\r\nScreen12=0\r\nAutomaticstart=0\r\nTitle=Class-1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button == kButton2 ? "Save" : "Start");
    std::filesystem::remove(std::filesystem::path(WideFromUtf8(folder_ / "mirvo.ini")));
    SetCheck(form, kCheckBox1, c.show_mouse);
    SetCheck(form, kCheckBox2, c.gray);
    SetCheck(form, kCheckBox3, c.half);
    SetCheck(form, kCheckBox4, c.automatic);
    SetText(form, kSpinEdit2, c.speed);
    SetText(form, kEdit1, c.title);
    Click(form, c.button);
    // Each key is written on its own, as with a profile file: wait for the last.
    std::string written;
    WaitPumping([&] {
      try {
        written = ReadFile(folder_ / "mirvo.ini");
      } catch (const std::exception&) {
        written.clear();  // between two writes
      }
      return written == c.expected;
    });
    EXPECT_EQ(written, c.expected);
  }
  EXPECT_TRUE(WaitPumping([&] { return TextOf(form).starts_with("Pelvar Screen Sharing - [ Start ]"); }))
      << TextOf(form);

  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_FALSE(PageServerRuns());
}

// The memo's lines go to web/memo.txt as UTF-8 with CR LF and come back into
// the memo at the next start.
TEST_F(Win32WindowTest, MemoRoundTripThroughMemoTxt) {
  folder_.WriteSettings();
  const std::string lines = "first\r\nZo\xC3\xAB\r\n\r\nlast";
  {
    GuiChild app(Exe());
    const HWND form = WaitForWindow(app, kMainWindowClass);
    ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
    SetText(form, kMemo1, lines);
    ASSERT_EQ(ItemText(form, kMemo1), lines);
    Click(form, kButton2);  // Save
    EXPECT_TRUE(WaitPumping([&] { return ReadFile(folder_.web("memo.txt")) != "Hello World!\r\n"; }));
    EXPECT_EQ(ReadFile(folder_.web("memo.txt")), lines + "\r\n");
    ChooseEntry(form, kMenuItem1);
    ASSERT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  }
  GuiChild again(Exe());
  const HWND form = WaitForWindow(again, kMainWindowClass);
  EXPECT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == lines; })) << ItemText(form, kMemo1);
  EXPECT_EQ(ReadFile(folder_.web("memo.txt")), lines + "\r\n") << "loading keeps the file as it is";
  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(again.WaitForExit(), std::optional<DWORD>(0));
}

// The two start-up boxes: their caption, text and style, and the exit with 0
// once the user closes them; nothing is written.
TEST_F(Win32WindowTest, StartUpBoxesNameWhatIsMissing) {
  const std::string app_dir = WindowsPath(folder_.dir() + "/");
  struct Case {
    const char* missing;
    std::string text;
  };
  // The page server's executable goes first; then the web folder too, and
  // only the folder is named.
  for (const Case& c : {Case{"mirvoconsole.exe", "ERROR: Cannot find file \"" + app_dir + "mirvoconsole.exe\"."},
                        Case{"web", "ERROR: Cannot find directory \"" + app_dir + "web\\\"."}}) {
    SCOPED_TRACE(c.missing);
    std::filesystem::remove_all(std::filesystem::path(WideFromUtf8(folder_ / c.missing)));
    GuiChild app(Exe());
    const HWND box = WaitForWindow(app, L"#32770");
    EXPECT_EQ(TextOf(box), "mirvoapp");
    EXPECT_EQ(ItemText(box, 0xFFFF), c.text);  // the message box's text
    EXPECT_EQ(::GetDlgItem(box, IDCANCEL), nullptr) << "OK only";
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(box, IDOK)));
    EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
    EXPECT_EQ(WindowOf(app.pid(), kMainWindowClass), nullptr);
  }
  EXPECT_FALSE(Exists(folder_ / "mirvo.ini"));
  EXPECT_FALSE(PageServerRuns());
}

}  // namespace
}  // namespace pelvar::test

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
