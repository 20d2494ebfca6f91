#pragma once

// The capture app's main window in plain Win32: layout and bindings over the
// window's behaviour (app/main_form.h), which it implements the view of. The
// controls carry the ids of control_ids.h; the tray icon, its menu and the
// balloons are the shell's (Shell_NotifyIconW). Laid out for 96 DPI and
// scaled to the DPI of the monitor the window stands on.

#include <windows.h>
// After windows.h: the tray icon's description.
#include <shellapi.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "app/joincode/join_code_picture.h"
#include "app/main_form.h"
#include "app/win32/win32_handles.h"

namespace pelvar::app::win32 {

// `icon` (the tray icon's description) made to show a balloon: its title,
// text, icon kind and its time-out of kBalloonTimeoutMilliseconds.
NOTIFYICONDATAW WithBalloon(NOTIFYICONDATAW icon, const std::string& title, const std::string& text, BalloonKind kind);

class TForm1 final : private MainFormView {
 public:
  // Makes the window and its controls (not shown yet) and runs FormCreate.
  TForm1(std::string app_dir, EventLoop& loop, SourceFactory sources);
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  HWND hwnd() const { return hwnd_; }
  // Shows the window with the focus on Start.
  void Show();
  // Whether the window has closed (the program may end).
  bool closed() const { return closed_; }
  // Key preview: the message loop hands every key press of the window's
  // thread here before the focused control gets it.
  void PreviewKey(const MSG& message);
  // Exit, as the tray menu's entry does.
  void MenuItem1Click();

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK TrayProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void Command(int id, int code);
  void MakeControls();
  void Layout(UINT dpi);
  void Paint();
  void AddTrayIcon();
  void RemoveTrayIcon();
  void UpdateTrayIcon(UINT flags);
  NOTIFYICONDATAW TrayIconData(UINT flags) const;
  void ShowTrayMenu();
  void TakeSpinValue(int id);
  int SpinValue(int id) const;
  void SetSpinValue(int id, int value);
  HWND Item(int id) const { return ::GetDlgItem(hwnd_, id); }
  int Scale(int pixels) const { return ::MulDiv(pixels, static_cast<int>(dpi_), 96); }
  template <class Handler>
  void RunHandler(Handler&& handler) noexcept;

  // MainFormView.
  void SetCaption(const std::string& text) override;
  void SetTrayTooltip(const std::string& text) override;
  void ShowStatePicture(SharingState state) override;
  void SetEnabled(FormControl control, bool enabled) override;
  void Focus(FormControl control) override;
  void ShowBalloon(const std::string& title, const std::string& text, BalloonKind kind) override;
  void ReportError(const std::string& message) override;
  void ShowWarningBox(const std::string& message) override;
  AppSettings SettingsOfControls() override;
  void LoadSettings(const AppSettings& settings) override;
  CaptureOptions CaptureOptionsOfControls() const override;
  int PortValue() const override;
  std::vector<std::string> MemoLines() const override;
  void SetMemoLines(const std::vector<std::string>& lines) override;
  void ClearMemo() override;
  void PasteIntoMemo() override;
  void CopyAddress() override;
  void SetAddresses(const std::vector<std::string>& entries, int selected) override;
  std::string Address() const override;
  void ShowJoinCode(const std::string& text) override;
  void OpenAddress(const std::string& text) override;
  void OpenFile(const std::string& path) override;
  void MoveToStartPosition() override;
  bool Minimized() const override;
  bool Visible() const override;
  bool Active() const override;
  bool TrayAvailable() const override;
  void Minimize() override;
  void Hide() override;
  void Restore() override;
  void Close() override;

  HWND hwnd_ = nullptr;
  HWND tray_window_ = nullptr;  // the tray's own hidden window, foreground while its menu is open
  HWND last_focus_ = nullptr;   // the control that gets the focus back with the window
  UINT dpi_ = 96;
  UINT taskbar_created_ = 0;
  UniqueFont font_, bold_font_, link_font_;
  std::array<UniqueIcon, 3> state_icons_;
  std::array<UniqueBitmap, 3> menu_pictures_;
  UniqueMenu tray_menu_;
  SharingState shown_state_ = kStop;
  std::wstring tooltip_;
  bool tray_added_ = false;
  bool closed_ = false;
  std::array<int, 2> spin_values_{};  // Port and Speed as last taken
  joincode::JoinCodePicture join_code_;
  std::unique_ptr<MainFormLogic> form_;
};

}  // namespace pelvar::app::win32
