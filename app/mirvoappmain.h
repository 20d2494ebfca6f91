#pragma once

// The main window of the capture app: sharing options, the address list, the
// memo, the three sharing buttons and the tray icon with its menu.

#include <QLabel>
#include <QSystemTrayIcon>
#include <QWidget>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/capture/screen_source.h"
#include "common/app_dir.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTimer;

namespace pelvar::app {

// What Label7 shows; a click opens the user guide of the app folder
// (app/guide_location.h), which ships with the app and needs no network.
inline constexpr char kGuideLinkText[] = "User guide";

// A label that reports a click (left button released over it).
class ClickableLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// A tray icon whose balloon is set up field by field and then shown.
class BalloonTrayIcon : public QSystemTrayIcon {
  Q_OBJECT
 public:
  using QSystemTrayIcon::QSystemTrayIcon;
  QString BalloonTitle;
  QString BalloonHint;
  QSystemTrayIcon::MessageIcon BalloonFlags = QSystemTrayIcon::NoIcon;
  int BalloonTimeout = 3000;
  void ShowBalloonHint();
};

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // Builds the window for the app folder `app_dir` (with trailing "/") and
  // runs FormCreate. An error of FormCreate goes to the default error report,
  // and the window is still made.
  explicit TForm1(std::string app_dir = AppDir(), QWidget* parent = nullptr);
  ~TForm1() override;

  const std::string& app_dir() const { return app_dir_; }

  // Controls; Qt owns them through the window.
  QLabel* Image1;
  QLabel* Label1;
  QSpinBox* SpinEdit1;
  QLabel* Label2;
  QSpinBox* SpinEdit2;
  QCheckBox* CheckBox1;
  QCheckBox* CheckBox2;
  QCheckBox* CheckBox3;
  QCheckBox* CheckBox4;
  QLabel* Label3;
  QComboBox* ComboBox1;
  QPushButton* Button1;
  QPushButton* Button6;
  QLabel* Label6;
  QLineEdit* Edit1;
  QLabel* Label4;
  QPlainTextEdit* Memo1;
  QPushButton* Button7;
  QPushButton* Button5;
  QPushButton* Button2;
  QFrame* Panel1;
  QPushButton* Button3;
  QPushButton* Button8;
  QPushButton* Button4;
  QLabel* Label5;
  ClickableLabel* Label7;
  QTimer* Timer1;
  std::array<QIcon, 3> ImageList1;
  BalloonTrayIcon* TrayIcon1;
  QMenu* PopupMenu1;
  QAction* MenuItem2;
  QAction* MenuItem3;
  QAction* MenuItem4;
  QAction* Separator1;
  QAction* MenuItem1;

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
  void Timer1Timer();

  // Shows sharing state 0 (Stop), 1 (Start) or 2 (Pause) in the caption, the
  // tray tooltip, the tray picture and the window's icon.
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
  void ShowSharingState(std::uint8_t State);
  void BuildControls();
  void ConnectHandlers();
  // Minimizes the window; with a system tray the window then hides.
  void MinimizeApp();
  bool TrayAvailable() const;
  // Takes what is typed in the spin boxes as their value (clamped), so an
  // unfinished entry is not lost to a Start or Save.
  void CommitTypedValues();
  std::string WebFile(const char* name) const { return app_dir_ + "web/" + name; }

  std::string app_dir_;
  std::chrono::steady_clock::time_point StartTime;
  // The screen source of this sharing run: from Start to Stop.
  std::unique_ptr<capture::CaptureSource> source_;
  bool AutoStartPending = false;
  bool exit_requested_ = false;
  bool closed_ = false;
};

}  // namespace pelvar::app
