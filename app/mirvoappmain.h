#pragma once

// The main window of the capture app: the layout (main_window_layout.h)
// bound to the sharing session (sharing_session.h), the settings, the memo
// and the tray. The handlers keep the names of the product's description
// (control and event: Button3Click is the Start button's click).

#include <QSystemTrayIcon>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/linux/desktop_sources.h"
#include "app/main_window_layout.h"
#include "app/qt/qt_event_loop.h"
#include "app/sharing_session.h"
#include "app/sharing_state.h"
#include "common/app_dir.h"
#include "common/settings_keys.h"

namespace pelvar::app {

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // Builds the window for the app folder `app_dir` (with trailing "/") and
  // runs FormCreate. An error of FormCreate goes to the default error report,
  // and the window is still made. Sharing takes its screen sources from
  // `sources` (tests give fakes).
  explicit TForm1(std::string app_dir = AppDir(), SourceFactory sources = DesktopSourceFactory(),
                  QWidget* parent = nullptr);
  ~TForm1() override;

  const std::string& app_dir() const { return app_dir_; }

  // Handlers. Each may throw; the connections to Qt report what they throw.
  void FormCreate();
  void FormShow();
  void FormKeyDown(int Key, Qt::KeyboardModifiers Shift);
  void FormWindowStateChange();
  bool FormCloseQuery();
  void FormClose();
  void TrayIcon1Click();
  void MenuItem1Click();
  void MenuItem2Click();
  void MenuItem3Click();
  void MenuItem4Click();
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void Button6Click();
  void Button7Click();
  void Button8Click();
  void SpinEdit1Change();
  void Label7Click();
  // Shows the time since Start in the caption and the tray tooltip; runs
  // after each tick of the capture timer, whose frame the session takes.
  void Timer1Timer(std::int32_t Elapsed);

  // Shows sharing state 0 (Stop), 1 (Start) or 2 (Pause) in the caption, the
  // tray tooltip, the tray picture and the window's icon; and 3, the waiting
  // for the presenter's consent ("Pelvar Screen Sharing - Waiting for
  // permission to share the screen…"), with the Pause picture.
  void State012(std::uint8_t State);
  // Rebuilds the address list from the Port value and selects the network address.
  void IP_List();
  // Writes the seven settings from the controls into mirvo.ini.
  void SaveIni();
  // Shows in Image1 the join code (QR code) of ComboBox1's text, or the logo
  // when that text makes no code. Runs whenever the text changes, so also
  // whenever IP_List rebuilds the list.
  void ShowJoinCode();

 signals:
  // The window has closed for good (after FormClose): the program ends.
  void Closed();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ConnectHandlers();
  // The enabled flags, the focus and the "Server status" balloon that every
  // transition leaves behind; the balloon says `balloon` where given, else
  // the state's name.
  void ShowTransition(SharingState state, const QString& balloon = {});
  // The "Server status" balloon with `text` and `icon`.
  void ShowBalloon(const QString& text, QSystemTrayIcon::MessageIcon icon);
  // The page server stopped serving, and sharing is back in Stop: the
  // balloon and a message box say why.
  void ShowPageServerFailure(const QString& why);
  // Binds the session's events to the handlers below.
  SessionEvents EventsOfSession();
  // Frames cannot be written (`reason`), or again can (empty): the caption
  // and the tray tooltip carry the warning from the next tick on, and a
  // balloon tells the reason once.
  void ShowFrameWriteWarning(const QString& reason);
  // The memo's lines as the user typed or loaded them, every character kept.
  std::vector<std::string> MemoLines() const;
  // Sharing went back to Stop because the screen could not be had: the Stop
  // transition, then a message box with `message` (also written to stderr).
  void ShowSharingFailed(const QString& message);
  void LoadSettings(const AppSettings& settings);
  // The settings as the controls hold them; what is typed in the spin boxes
  // is taken first (clamped), so an unfinished entry is not lost to a Start
  // or Save.
  AppSettings SettingsOfControls();
  CaptureOptions CaptureOptionsOfControls() const;
  // Minimizes the window; with a system tray the window then hides.
  void MinimizeApp();
  bool TrayAvailable() const;
  std::string WebFile(const char* name) const { return app_dir_ + "web/" + name; }

  std::string app_dir_;
  MainWindowControls controls_;
  QtEventLoop loop_{this};  // before the session, which runs on it
  std::unique_ptr<SharingSession> session_;
  bool auto_start_pending_ = false;    // the automatic start waits for the first showing
  bool exit_requested_ = false;        // Exit was chosen: the close query lets the window close
  bool closed_ = false;                // FormClose has run
  bool frame_warning_ = false;         // the ticks cannot write their frames
};

}  // namespace pelvar::app
