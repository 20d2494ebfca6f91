/*
 * Supports the Qt main-window tests by making the real TForm1 in the fixture's app folder, finding
 * its controls by object name, and polling with QtWaitUntil until the page server answers on the
 * folder's port or new frame files appear. While an OpenedUrls instance lives, the http, https and
 * file addresses the window hands to QDesktopServices are collected in that instance. A frame is
 * counted only when web/desktop.jpg gets a different inode, so a file rewritten in place is not
 * seen as a frame. ExpectState compares the enabled flags and the timer with a table indexed by
 * the state, then checks that the tray picture, window icon and tooltip agree. TearDown destroys
 * the window before it ends the page server.
 */
#include "tests/app/form_fixture.h"

#include <sys/stat.h>

#include <QAction>
#include <QCursor>
#include <QDesktopServices>
#include <QImage>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/app_pictures.h"
#include "app/capture/capture.h"
#include "app/kill_task.h"
#include "app/main_window_layout.h"
#include "tests/app/qt_screen.h"

namespace pelvar::test {

namespace {

// Returns the inode number of the file at `path`, or 0 when stat fails (for example when there is
// no file yet). FramesArrive treats 0 as "nothing there", not as a new frame.
ino_t InodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace

// Routes each scheme to the Open slot, named as a string, so any address the window opens lands in
// `urls` instead of a browser.
OpenedUrls::OpenedUrls() {
  QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "Open");
  QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "Open");
  QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "Open");
}

// Drops the handlers so that later tests do not reach a destroyed receiver.
OpenedUrls::~OpenedUrls() {
  QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

// Writes the stop image into a temporary folder and returns its bytes, so tests can compare
// desktop.jpg against the exact content. The folder goes away when `dir` leaves scope.
std::string StopImage() {
  TempDir dir;
  capture::MakeStopImage(dir / "stop.jpg");
  return ReadFile(dir / "stop.jpg");
}

// Only the icon is rendered at 16x16. Both images are converted to RGB32, so the comparison is
// pixel by pixel whatever format each was stored in. A state picture of another size never
// matches.
bool SamePicture(const QIcon& icon, int state) {
  return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_RGB32) ==
         app::StatePicture(state).toImage().convertToFormat(QImage::Format_RGB32);
}

void FormTest::SetUp() { TestDisplay(); }

// The window goes first, so it shuts down before KillTask ends any page server started from this
// folder's program.
void FormTest::TearDown() {
  form_.reset();
  app::KillTask(folder_ / "mirvoconsole");  // this folder's page server only
}

// Replaces any earlier window. The window gets Dir(), which always ends in "/".
app::TForm1& FormTest::Create(app::SourceFactory sources) {
  form_ = std::make_unique<app::TForm1>(Dir(), std::move(sources));
  return *form_;
}

// A window that is never exposed fails the test but is still returned.
app::TForm1& FormTest::Open(app::SourceFactory sources) {
  Create(std::move(sources)).show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
  return *form_;
}

void FormTest::Activate(QWidget& window) {
  window.activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
}

QWidget* FormTest::KeyTarget() { return QApplication::focusWidget() ? QApplication::focusWidget() : form_.get(); }

// Speed=100 is written before Open so that FormCreate reads it. Button3 is Start. The server must
// answer before any frame is awaited.
bool FormTest::OpenAndShare() {
  folder_.WriteSettings("Speed=100\r\n");
  Open();
  Control<QPushButton>("Button3").click();
  return ServerAnswers() && FramesArrive(1);
}

bool FormTest::ServerAnswers() const {
  return QtWaitUntil([&] { return PortAnswers(folder_.port()); });
}

bool FormTest::ServerGone() const {
  return QtWaitUntil([&] { return !PortAnswers(folder_.port()); });
}

// `last` starts at the file already present (the stop image), so that file is not counted. Each
// poll that finds a different non-zero inode counts one frame. Two replacements between polls
// therefore count as one.
bool FormTest::FramesArrive(int count) {
  ino_t last = InodeOf(folder_.web("desktop.jpg"));
  int seen = 0;
  return QtWaitUntil([&] {
    const ino_t now = InodeOf(folder_.web("desktop.jpg"));
    if (now != 0 && now != last) {
      last = now;
      ++seen;
    }
    return seen >= count;
  });
}

// Move n puts the pointer at x = 100 + 40n on row 100 (140, 180, …), so each step changes the
// screen. The loop returns false at the first move that brings no frame.
bool FormTest::FramesArriveAsThePointerMoves(int count) {
  for (int move = 1; move <= count; ++move) {
    QCursor::setPos(100 + 40 * move, 100);
    if (!FramesArrive(1)) return false;
  }
  return true;
}

void FormTest::ExpectBalloon(const char* hint) {
  const auto& tray = Control<app::BalloonTrayIcon>("TrayIcon1");
  EXPECT_EQ(tray.BalloonTitle, "Server status");
  EXPECT_EQ(tray.BalloonHint, hint);
  EXPECT_EQ(tray.BalloonFlags, QSystemTrayIcon::Information);
  EXPECT_EQ(tray.BalloonTimeout, 3000);
}

void FormTest::ExpectState(app::SharingState state) {
  // In the order of the state table: Button3, Button8, Button4, MenuItem2,
  // MenuItem3, MenuItem4, Timer1.
  const std::vector<bool> flags = {
      Control<QPushButton>("Button3").isEnabled(), Control<QPushButton>("Button8").isEnabled(),
      Control<QPushButton>("Button4").isEnabled(), Control<QAction>("MenuItem2").isEnabled(),
      Control<QAction>("MenuItem3").isEnabled(),   Control<QAction>("MenuItem4").isEnabled(),
      Control<QTimer>("Timer1").isActive()};
  // Rows are Stop, Start, Pause and Waiting, in the order the numeric state indexes them, with the
  // flags the logic tests expect for each state. The last column, Timer1, runs only while sharing.
  static const std::vector<bool> kFlags[] = {{true, false, false, true, false, false, false},
                                             {false, true, true, false, true, true, true},
                                             {true, false, true, true, false, true, false},
                                             // waiting for the desktop's consent: only Stop, which takes the
                                             // question back
                                             {false, false, true, false, false, true, false}};
  // int{state} prints the state's number, not a character, when the flags differ.
  EXPECT_EQ(flags, kFlags[state]) << "state " << int{state};
  const auto& tray = Control<app::BalloonTrayIcon>("TrayIcon1");
  // kWaiting has no picture of its own.
  const int picture = state == app::kWaiting ? app::kPause : state;  // the Pause picture while waiting
  EXPECT_TRUE(SamePicture(tray.icon(), picture));
  EXPECT_TRUE(SamePicture(form_->windowIcon(), picture)) << "the window's icon follows the tray picture";
  EXPECT_EQ(tray.toolTip(), form_->windowTitle());
}

}  // namespace pelvar::test
