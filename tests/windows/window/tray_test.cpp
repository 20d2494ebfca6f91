// mirvoapp.exe's tray icon used as a person uses it, with real pointer input
// in wine's virtual desktop (see run_in_desktop.sh): the taskbar's tray at
// the bottom right, its menu, the balloons.
#include "tests/windows/window/window_driver.h"
// After windows.h.
#include <commctrl.h>


namespace pelvar::test {
namespace {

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
// window showing there for the moment.
void ClickAt(POINT at, HWND target, bool right_button) {
  ASSERT_TRUE(WaitPumping([&] { return ::WindowFromPoint(at) == target && !UnderATip(at, target); }))
      << "another window at " << at.x << "," << at.y;
  INPUT input[3]{};
  for (INPUT& one : input) {
    one.type = INPUT_MOUSE;
    one.mi.dx = ::MulDiv(at.x, 65535, ::GetSystemMetrics(SM_CXSCREEN) - 1);
    one.mi.dy = ::MulDiv(at.y, 65535, ::GetSystemMetrics(SM_CYSCREEN) - 1);
    one.mi.dwFlags = MOUSEEVENTF_ABSOLUTE;
  }
  input[0].mi.dwFlags |= MOUSEEVENTF_MOVE;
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
  EXPECT_TRUE(WaitPumping([&] { return HttpGet(folder_.port(), "/desktop.jpg").has_value(); })) << "sharing";
  // The Start balloon comes up where the menu opens: the menu after it.
  EXPECT_TRUE(WaitPumping([&] { return BalloonText() == "Start"; }));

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
    std::optional<std::string> shown;
    EXPECT_TRUE(WaitPumping([&] { return (shown = BalloonText()) == step.balloon; }))
        << "wanted " << step.balloon << ", shown " << shown.value_or("no balloon");
  }

  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_FALSE(PageServerRuns());
}

}  // namespace
}  // namespace pelvar::test
