// mirvoapp.exe's tray icon used as a person uses it, with real pointer input
// in wine's virtual desktop (see run_in_desktop.sh): the taskbar's tray at
// the bottom right, its menu, the balloons; and pictures of the window as
// the screen shows it.
#include "tests/windows/window/window_driver.h"
// After windows.h.
#include <commctrl.h>

#include <cstdint>
#include <fstream>

#include "app/capture/gdi/gdi_handles.h"

namespace pelvar::test {
namespace {

using capture::gdi::DibCanvas;
using capture::gdi::ScreenDc;

// The shell's taskbar, which holds the tray.
HWND Taskbar() { return ::FindWindowW(L"Shell_TrayWnd", nullptr); }

// The middle of the tray's rightmost icon: the shell puts the first icon
// added at the right end of the taskbar, one small icon (and a border of a
// few pixels) wide, and the app's is the only one in the test's desktop.
// The lower half of the taskbar, clear of a balloon's stem above the icon.
POINT TrayIconPoint() {
  RECT bar{};
  ::GetWindowRect(Taskbar(), &bar);
  return {bar.right - ::GetSystemMetrics(SM_CXSMICON) / 2 - 2, bar.bottom - (bar.bottom - bar.top) / 4};
}

// The visible tooltip windows (the icon's tooltip, the balloons), topmost
// and shown for a while wherever the shell puts them.
std::vector<HWND> VisibleTips() {
  std::vector<HWND> tips;
  for (HWND w = ::FindWindowExW(nullptr, nullptr, L"tooltips_class32", nullptr); w != nullptr;
       w = ::FindWindowExW(nullptr, w, L"tooltips_class32", nullptr)) {
    if (::IsWindowVisible(w)) tips.push_back(w);
  }
  return tips;
}

// Whether top-level window `upper` stands above `lower`.
bool Above(HWND upper, HWND lower) {
  for (HWND w = ::GetWindow(upper, GW_HWNDNEXT); w != nullptr; w = ::GetWindow(w, GW_HWNDNEXT)) {
    if (w == lower) return true;
  }
  return false;
}

// Whether a tooltip or balloon covers point `at` of top-level window `target`.
bool UnderATip(POINT at, HWND target) {
  return std::ranges::any_of(VisibleTips(), [&](HWND tip) {
    RECT place{};
    ::GetWindowRect(tip, &place);
    return ::PtInRect(&place, at) != FALSE && Above(tip, target);
  });
}

// A click as the mouse makes it: the pointer moved to `at`, then a button
// pressed and let go, queued as hardware input (what X events become in
// wine's desktop). Waits until `target` is the window under that point and
// no tooltip or balloon stands over it, so the click cannot land on another
// window showing there for the moment. The press and the release carry the
// point too: in a fresh desktop the shell may still be passing on a pointer
// move of its own between them, and a bare press went where that move left
// the pointer.
void ClickAt(POINT at, HWND target, bool right_button) {
  ASSERT_TRUE(WaitPumping([&] { return ::WindowFromPoint(at) == target && !UnderATip(at, target); }))
      << "another window at " << at.x << "," << at.y;
  INPUT input[3]{};
  for (INPUT& one : input) {
    one.type = INPUT_MOUSE;
    one.mi.dx = ::MulDiv(at.x, 65535, ::GetSystemMetrics(SM_CXSCREEN) - 1);
    one.mi.dy = ::MulDiv(at.y, 65535, ::GetSystemMetrics(SM_CYSCREEN) - 1);
    one.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  }
  input[1].mi.dwFlags |= right_button ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
  input[2].mi.dwFlags |= right_button ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
  ASSERT_EQ(::SendInput(3, input, sizeof(INPUT)), 3u);
}

void ClickTrayIconForReal(bool right_button) { ClickAt(TrayIconPoint(), Taskbar(), right_button); }

// The tray menu's entries from the top: Start, Pause, Stop, a separator,
// Exit. The middle of the first or the last row, taking the separator as
// half a row high: well inside the row whatever the font and the borders.
enum class MenuRow { kFirst, kLast };
POINT MenuRowPoint(HWND menu, MenuRow row) {
  RECT place{};
  ::GetWindowRect(menu, &place);
  const int height = place.bottom - place.top;
  const int middle = row == MenuRow::kFirst ? place.top + height / 9 : place.bottom - height / 9;
  return {(place.left + place.right) / 2, middle};
}

// Opens the tray menu with a right click on the icon and clicks one of its rows.
void ChooseFromTrayMenu(const GuiChild& app, MenuRow row) {
  ClickTrayIconForReal(true);
  HWND menu = nullptr;
  ASSERT_TRUE(WaitPumping([&] { return (menu = WindowOf(app.pid(), L"#32768")) != nullptr; })) << "no tray menu";
  ClickAt(MenuRowPoint(menu, row), menu, false);
  EXPECT_TRUE(WaitPumping([&] { return WindowOf(app.pid(), L"#32768") == nullptr; })) << "the menu closes";
}

// The balloon the shell shows at the icon: a tooltip window of the
// taskbar's process in the balloon style, whose text is the balloon's text
// (its title is drawn, not readable from outside).
std::optional<std::string> BalloonText() {
  DWORD shell = 0;
  ::GetWindowThreadProcessId(Taskbar(), &shell);
  for (HWND tip : VisibleTips()) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(tip, &owner);
    if (owner == shell && (::GetWindowLongW(tip, GWL_STYLE) & TTS_BALLOON) != 0) return TextOf(tip);
  }
  return std::nullopt;
}

TEST_F(Win32WindowTest, ClicksOnTheTrayIconHideAndShowTheWindow) {
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));

  ClickTrayIconForReal(false);
  EXPECT_TRUE(WaitPumping([&] { return !::IsWindowVisible(form); })) << "into the tray";
  ClickTrayIconForReal(false);
  EXPECT_TRUE(WaitPumping([&] { return ::IsWindowVisible(form) && !::IsIconic(form); })) << "shown, normal";
  EXPECT_EQ(TextOf(form), "Pelvar Screen Sharing - [ Stop ]") << "nothing else done";

  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
}

TEST_F(Win32WindowTest, TrayMenuStartThenExit) {
  folder_.WriteSettings();
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));

  ChooseFromTrayMenu(app, MenuRow::kFirst);  // Start
  EXPECT_TRUE(WaitPumping([&] { return TextOf(form).starts_with("Pelvar Screen Sharing - [ Start ]"); }))
      << TextOf(form);
  // The Start balloon comes up where the menu opens: the menu after it. It
  // shows for 10 s, which the first frame on a busy machine may outlast:
  // looked for first.
  EXPECT_TRUE(WaitPumping([&] { return BalloonText() == "Start"; }));
  EXPECT_TRUE(WaitPumping([&] { return HttpGet(folder_.port(), "/desktop.jpg").has_value(); })) << "sharing";

  ChooseFromTrayMenu(app, MenuRow::kLast);  // Exit
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_FALSE(PageServerRuns());
}

TEST_F(Win32WindowTest, BalloonsTellStartPauseAndStop) {
  folder_.WriteSettings();
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
  // Each balloon replaces the one before at once and shows for 10 s or more.
  struct Step {
    int button;
    const char* balloon;
  };
  for (const Step& step : {Step{kButton3, "Start"}, Step{kButton8, "Pause"}, Step{kButton4, "Stop"}}) {
    Click(form, step.button);
    std::string seen;  // what showed meanwhile, for the failure's message
    EXPECT_TRUE(WaitPumping([&] {
      const std::string shown = BalloonText().value_or("(none)");
      if (!seen.ends_with("[" + shown + "]")) seen += "[" + shown + "]";
      return shown == step.balloon;
    })) << "wanted " << step.balloon << ", shown " << seen << ", caption " << TextOf(form);
  }

  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_FALSE(PageServerRuns());
}

// A picture of the screen's pixels: rows from the top, blue, green, red and
// one unused byte each.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;

  // 0 (black) to 255 (white).
  int Brightness(int x, int y) const {
    const std::uint8_t* p = &bytes[(static_cast<std::size_t>(y) * width + x) * 4];
    return (p[2] * 299 + p[1] * 587 + p[0] * 114) / 1000;
  }
  COLORREF Colour(int x, int y) const {
    const std::uint8_t* p = &bytes[(static_cast<std::size_t>(y) * width + x) * 4];
    return RGB(p[2], p[1], p[0]);
  }
};

// What the screen shows in `area` (screen coordinates).
Picture Grab(const RECT& area) {
  Picture picture{area.right - area.left, area.bottom - area.top, {}};
  const ScreenDc screen;
  const DibCanvas canvas(picture.width, picture.height);
  if (!::BitBlt(canvas.dc(), 0, 0, picture.width, picture.height, screen.get(), area.left, area.top, SRCCOPY)) {
    throw std::runtime_error("cannot read the screen");
  }
  ::GdiFlush();
  picture.bytes.assign(canvas.pixels(), canvas.pixels() + canvas.stride() * picture.height);
  return picture;
}

// Saved as a 32-bit top-down BMP file, opaque: some viewers take the unused
// byte for alpha.
void SaveBmp(Picture picture, const std::string& path) {
  for (std::size_t i = 3; i < picture.bytes.size(); i += 4) picture.bytes[i] = 0xFF;
  BITMAPINFOHEADER info = capture::gdi::TopDown32BitDib(picture.width, picture.height).bmiHeader;
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;  // "BM"
  file.bfOffBits = sizeof(file) + sizeof(info);
  file.bfSize = static_cast<DWORD>(file.bfOffBits + picture.bytes.size());
  std::ofstream out(std::filesystem::path(WideFromUtf8(path)), std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof(file));
  out.write(reinterpret_cast<const char*>(&info), sizeof(info));
  out.write(reinterpret_cast<const char*>(picture.bytes.data()), static_cast<std::streamsize>(picture.bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The share of the pixels of `area` (of a picture) that `test` holds for.
double Share(const RECT& area, const std::function<bool(int, int)>& test) {
  long hits = 0;
  for (int y = area.top; y < area.bottom; ++y) {
    for (int x = area.left; x < area.right; ++x) hits += test(x, y) ? 1 : 0;
  }
  return static_cast<double>(hits) / ((area.right - area.left) * (area.bottom - area.top));
}

// The window as the screen shows it, saved as window-<DPI>dpi.bmp in the
// folder $PELVAR_SCREENSHOT_DIR (the build folder's screenshots/) for a
// person to look at; the pixels show the join code and the controls drawn.
TEST_F(Win32WindowTest, ScreenshotOfTheWindow) {
  const char* folder = std::getenv("PELVAR_SCREENSHOT_DIR");
  ASSERT_TRUE(folder != nullptr && *folder != '\0') << "PELVAR_SCREENSHOT_DIR is not set";
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
  ASSERT_TRUE(WaitPumping([&] { return ::GetForegroundWindow() == form; })) << "the window on top";

  RECT frame{};
  ::GetWindowRect(form, &frame);
  // A control's place in the picture.
  auto in_picture = [&](int id) {
    RECT place{};
    ::GetWindowRect(::GetDlgItem(form, id), &place);
    ::OffsetRect(&place, -frame.left, -frame.top);
    return place;
  };
  const RECT code = in_picture(kImage1);
  const RECT start = in_picture(kButton3);
  Picture picture;
  // Until the window has painted: the join code's dark modules on light.
  double dark = 0, light = 0;
  WaitPumping([&] {
    picture = Grab(frame);
    dark = Share(code, [&](int x, int y) { return picture.Brightness(x, y) < 64; });
    light = Share(code, [&](int x, int y) { return picture.Brightness(x, y) > 192; });
    return dark > 0.2 && light > 0.2;
  });
  std::filesystem::create_directories(std::filesystem::path(WideFromUtf8(folder)));
  SaveBmp(picture, std::string(folder) + "/window-" + std::to_string(DesktopDpi()) + "dpi.bmp");
  EXPECT_GT(dark, 0.2) << "the join code's dark modules";
  EXPECT_GT(light, 0.2) << "the join code's light modules and margin";
  // The Start button: its face, frame and caption differ from the window's
  // background in a good part of its area.
  const COLORREF background = ::GetSysColor(COLOR_BTNFACE);
  EXPECT_GT(Share(start, [&](int x, int y) { return picture.Colour(x, y) != background; }), 0.05);

  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace pelvar::test
