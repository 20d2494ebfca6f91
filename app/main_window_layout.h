#pragma once

// The main window's layout: its controls, made, placed and named, and the
// tray icon with its menu. No behaviour lives here; the window binds it.

#include <QIcon>
#include <QLabel>
#include <QSystemTrayIcon>
#include <array>
#include <string>

#include "app/main_form.h"
#include "app/sharing_state.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QWidget;

namespace pelvar::app {

// What the guide link (Label7) shows; a click opens the user guide of the app
// folder (app/guide_location.h), which ships with the app and needs no network.
inline constexpr char kGuideLinkText[] = "User guide";

// The caption of the window in `state` (StateCaptionText, main_form.h).
QString StateCaption(SharingState state);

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
  int BalloonTimeout = kBalloonTimeoutMilliseconds;
  void ShowBalloonHint();
};

// The controls that the window works with; Qt owns them through the window.
// Each carries as its object name the name in the comment, the one the
// product's description uses and the tests find it by. The labels, the panel
// and the menu's separator have object names too but no field.
struct MainWindowControls {
  QLabel* join_code = nullptr;               // Image1: the join code, or the logo
  QSpinBox* port_box = nullptr;              // SpinEdit1 "Port:"
  QSpinBox* speed_box = nullptr;             // SpinEdit2 "Speed (ms):"
  QCheckBox* show_mouse_box = nullptr;       // CheckBox1 "Show Mouse Pointer"
  QCheckBox* gray_scale_box = nullptr;       // CheckBox2 "GrayScale"
  QCheckBox* half_box = nullptr;             // CheckBox3 "Screen 1/2"
  QCheckBox* automatic_start_box = nullptr;  // CheckBox4 "Automatic start"
  QComboBox* address_box = nullptr;          // ComboBox1 "URL:"
  QPushButton* run_button = nullptr;         // Button1 "Run"
  QPushButton* copy_button = nullptr;        // Button6 "Copy"
  QLineEdit* title_edit = nullptr;           // Edit1 "Title:"
  QPlainTextEdit* memo = nullptr;            // Memo1 "Memo:"
  QPushButton* clear_button = nullptr;       // Button7 "Clear"
  QPushButton* paste_button = nullptr;       // Button5 "Paste"
  QPushButton* save_button = nullptr;        // Button2 "Save"
  QPushButton* start_button = nullptr;       // Button3 "[ Start ] ", in Panel1
  QPushButton* pause_button = nullptr;       // Button8 "[ Pause ]", in Panel1
  QPushButton* stop_button = nullptr;        // Button4 "[ Stop ]", in Panel1
  ClickableLabel* guide_link = nullptr;      // Label7
  BalloonTrayIcon* tray_icon = nullptr;      // TrayIcon1
  QMenu* tray_menu = nullptr;                // PopupMenu1
  QAction* start_entry = nullptr;            // MenuItem2 "Start"
  QAction* pause_entry = nullptr;            // MenuItem3 "Pause"
  QAction* stop_entry = nullptr;             // MenuItem4 "Stop"
  QAction* exit_entry = nullptr;             // MenuItem1 "Exit"
  std::array<QIcon, 3> state_pictures;       // ImageList1, indexed by SharingState
};

// Makes the controls of `window` in the Stop state: fixed 560 x 500 client
// area without a maximize button, every control at its place with its text,
// range and tab order, Pause and Stop disabled, the focus on Start, the tray
// icon shown with the Stop picture and caption. `app_dir` (with trailing "/")
// names the guide that the link's tooltip shows.
MainWindowControls BuildMainWindowLayout(QWidget& window, const std::string& app_dir);

}  // namespace pelvar::app
