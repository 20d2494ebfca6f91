#pragma once

// The control ids of the Win32 main window, in the order of the product's
// control names, and the ids of the tray menu's entries. The window's class
// name lets a test driver find it; the driver reads and clicks the controls
// by these ids (WM_GETTEXT, BM_GETCHECK, WM_COMMAND).

namespace pelvar::app::win32 {

inline constexpr wchar_t kMainWindowClass[] = L"TForm1";
// The tray icon's own hidden window, and the message the shell sends it for
// the icon's clicks (the mouse message in the low word of lParam).
inline constexpr wchar_t kTrayWindowClass[] = L"TForm1Tray";
inline constexpr unsigned kTrayMessage = 0x8000 + 1;  // WM_APP + 1

enum ControlId : int {
  kImage1 = 101,
  kLabel1,
  kSpinEdit1,  // the Port field (an edit with an up-down control)
  kLabel2,
  kSpinEdit2,  // the Speed field
  kCheckBox1,
  kCheckBox2,
  kCheckBox3,
  kCheckBox4,
  kLabel3,
  kComboBox1,
  kButton1,
  kButton6,
  kLabel6,
  kEdit1,
  kLabel4,
  kMemo1,
  kButton7,
  kButton5,
  kButton2,
  kPanel1,
  kButton3,
  kButton8,
  kButton4,
  kLabel5,
  kLabel7,
  // The up-down arrows of the two number fields.
  kSpinEdit1Arrows,
  kSpinEdit2Arrows,
};

// The tray menu's entries: WM_COMMAND with these ids to the main window runs them.
enum MenuId : int {
  kMenuItem2 = 201,  // "Start"
  kMenuItem3,        // "Pause"
  kMenuItem4,        // "Stop"
  kMenuItem1,        // "Exit"
};

}  // namespace pelvar::app::win32
