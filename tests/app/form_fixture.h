#pragma once

// What the tests of the main window share: the real window in a temporary app
// folder with the real page server beside it, on this process's X server;
// its controls found by their object names, as a user finds them by their
// labels; and checks of the sharing state as the window shows it.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <QApplication>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/mirvoappmain.h"
#include "app/sharing_state.h"
#include "tests/app/find_control.h"
#include "tests/support/test_support.h"

namespace pelvar::test {

// Receives the addresses that the window hands to the desktop to open.
class OpenedUrls : public QObject {
  Q_OBJECT
 public:
  OpenedUrls();
  ~OpenedUrls() override;
  QList<QUrl> urls;
 public slots:
  void Open(const QUrl& url) { urls << url; }
};

// The stop image as MakeStopImage writes it.
std::string StopImage();

// Whether `icon` shows the picture of sharing state `state`.
bool SamePicture(const QIcon& icon, int state);

using app::kPause;
using app::kStart;
using app::kStop;

inline const QString kStopCaption = QStringLiteral("Pelvar Screen Sharing - [ Stop ]");
inline const QString kStartCaption = QStringLiteral("Pelvar Screen Sharing - [ Start ]");
inline const QString kPauseCaption = QStringLiteral("Pelvar Screen Sharing - [ Pause ]");
inline const QString kWaitingCaption =
    QStringLiteral("Pelvar Screen Sharing - Waiting for permission to share the screen\u2026");

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Dir() const { return folder_.dir() + "/"; }
  // Makes the window (FormCreate runs) without showing it; its screen
  // sources come from `sources` (the desktop's, an Xvfb here, unless given).
  app::TForm1& Create(app::SourceFactory sources = app::DesktopSourceFactory());
  // Makes and shows the window.
  app::TForm1& Open(app::SourceFactory sources = app::DesktopSourceFactory());
  void Activate(QWidget& window);
  // Where a key press goes first: the focused widget, else the window.
  QWidget* KeyTarget();

  // The window's control of type T named `name`.
  template <class T>
  T& Control(const char* name) const {
    return Find<T>(*form_, name);
  }

  // Opens the window at Speed 100 and starts sharing; true once the page
  // server answers and a first frame has replaced the stop image.
  bool OpenAndShare();
  bool ServerAnswers() const;
  bool ServerGone() const;
  // Waits until `count` new frames have replaced the frame file.
  bool FramesArrive(int count);
  // Moves the pointer `count` times, each time waiting for the frame that
  // shows it: a still screen is written once, so only changes bring frames.
  bool FramesArriveAsThePointerMoves(int count);
  // The balloon last set up at the tray icon: "Server status", `hint`.
  void ExpectBalloon(const char* hint);
  // The enabled flags of the sharing controls and the timer, the tray picture
  // and the window's icon, and the tooltip as in sharing state `state`.
  void ExpectState(app::SharingState state);

  AppFolder folder_{{"mirvoconsole"}, /*runtime_files=*/false};
  std::unique_ptr<app::TForm1> form_;
};

}  // namespace pelvar::test
