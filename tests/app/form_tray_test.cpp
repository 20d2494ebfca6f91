// The tray: minimizing hides the window where a tray shows the icon, the
// icon's click toggles the window, the balloon, close requests, Exit and the
// automatic start.

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "tests/app/fake_tray.h"
#include "tests/app/form_fixture.h"
#include "tests/app/qt_screen.h"

namespace pelvar::test {
namespace {

namespace fs = std::filesystem;

TEST_F(FormTest, MinimizeHidesToTheTrayAndTheTrayClickToggles) {
  FakeSystemTray tray(TestDisplay());
  app::TForm1& form = Open();
  auto& icon = Control<app::BalloonTrayIcon>("TrayIcon1");
  // Checks the premise of the test: the fake tray must make a system tray available, otherwise
  // minimizing is expected to keep the window in the task bar instead.
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  form.showMinimized();
  // The hide is polled for rather than checked at once, since it need not have happened by the
  // time showMinimized returns.
  EXPECT_TRUE(QtWaitUntil([&] { return !form.isVisible(); })) << "hidden: only the tray icon remains";
  // Emitting activated directly acts as a click on the icon: a Trigger on the hidden window must
  // bring it back shown and no longer minimized.
  emit icon.activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.isMinimized());
  // A second Trigger, now on the visible window, hides it again, so Trigger toggles between the
  // two states.
  emit icon.activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(QtWaitUntil([&] { return !form.isVisible(); }));
  emit icon.activated(QSystemTrayIcon::Context);  // the menu's click does not toggle
  EXPECT_FALSE(form.isVisible());
}

// The texts of the balloon that the tray icon shows, when one is up.
QStringList BalloonTexts() {
  // The balloon is its own top-level window, so every top-level widget is scanned and the balloon
  // is recognised by its class name, not by an object name.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible() && QByteArray(window->metaObject()->className()) == "QBalloonTip") {
      QStringList texts;
      // Each label's text is kept as a separate entry, so callers can test for a single text such
      // as "Server status" or "Start".
      for (const QLabel* label : window->findChildren<QLabel*>()) texts << label->text();
      return texts;
    }
  }
  // With no balloon up the list is empty, so every contains() is false and a QtWaitUntil around it
  // keeps polling.
  return {};
}

TEST_F(FormTest, BalloonAtTheTrayIcon) {
  FakeSystemTray tray(TestDisplay());
  folder_.WriteSettings();
  Open();
  Control<QPushButton>("Button3").click();
  EXPECT_TRUE(QtWaitUntil([] { return BalloonTexts().contains("Server status") && BalloonTexts().contains("Start"); }))
      << BalloonTexts().join('|').toStdString();
  Control<QPushButton>("Button8").click();
  // Pausing with Button8 must bring up a balloon with "Pause", so the balloon follows each change
  // of state.
  EXPECT_TRUE(QtWaitUntil([] { return BalloonTexts().contains("Pause"); })) << BalloonTexts().join('|').toStdString();
}

TEST_F(FormTest, WithoutATrayMinimizeStaysInTheTaskBar) {
  app::TForm1& form = Open();
  // No FakeSystemTray is made here, and this checks that no tray is available to hide into.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  form.showMinimized();
  QTest::qWait(200);  // give a wrong hide its chance
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.isMinimized());
}

TEST_F(FormTest, CloseRequestOnTheActiveWindowGoesToTheTray) {
  FakeSystemTray tray(TestDisplay());
  folder_.WriteSettings();
  app::TForm1& form = Open();
  Control<QPushButton>("Button3").click();
  ASSERT_TRUE(ServerAnswers());
  Activate(form);
  // close() returns false because the request is refused, and the window only hides instead.
  EXPECT_FALSE(form.close());
  EXPECT_TRUE(QtWaitUntil([&] { return !form.isVisible(); }));
  ExpectState(kStart);  // sharing goes on
  // The port still answers after the hide, so hiding does not stop the server.
  EXPECT_TRUE(PortAnswers(folder_.port()));
}

TEST_F(FormTest, CloseRequestOnAnInactiveWindowCloses) {
  ASSERT_TRUE(OpenAndShare());
  app::TForm1& form = *form_;
  QSignalSpy closed(&form, &app::TForm1::Closed);
  QWidget other;
  other.resize(100, 100);
  other.show();
  Activate(other);
  // A close request sent while the form is not the active window must end the program rather than
  // hide it.
  ASSERT_FALSE(form.isActiveWindow());
  EXPECT_TRUE(form.close());
  // Closed fires exactly once, and the checks after it show that the server, the published image
  // and the timer were all shut down.
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(ServerGone());
  EXPECT_EQ(ReadFile(folder_.web("desktop.jpg")), StopImage());
  EXPECT_FALSE(Control<QTimer>("Timer1").isActive());
}

TEST_F(FormTest, ExitEndsSharingEvenFromTheActiveWindow) {
  ASSERT_TRUE(OpenAndShare());
  app::TForm1& form = *form_;
  QSignalSpy closed(&form, &app::TForm1::Closed);
  Activate(form);
  // MenuItem1 is Exit: unlike a close request, it ends sharing even while the form is the active
  // window.
  Control<QAction>("MenuItem1").trigger();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(Control<QTimer>("Timer1").isActive());
  EXPECT_TRUE(ServerGone());
  EXPECT_EQ(ReadFile(folder_.web("desktop.jpg")), StopImage());
  EXPECT_FALSE(Control<app::BalloonTrayIcon>("TrayIcon1").isVisible());
}

TEST_F(FormTest, ExitStillEndsWhenTheStopImageCannotBeWritten) {
  app::TForm1& form = Open();
  QSignalSpy closed(&form, &app::TForm1::Closed);
  // Removing the web folder makes the write of the stop image fail during Exit.
  fs::remove_all(folder_ / "web");
  DialogAnswerer answerer;
  Control<QAction>("MenuItem1").trigger();
  EXPECT_EQ(closed.count(), 1);
  // Exactly one dialog is shown, and it names desktop.jpg, yet Closed has already fired once, so
  // the failed write does not stop the exit.
  ASSERT_EQ(answerer.seen().size(), 1u);
  EXPECT_NE(answerer.seen()[0].text.indexOf(QStringLiteral("desktop.jpg")), -1);
}

TEST_F(FormTest, AutomaticStartGoesToTheTray) {
  FakeSystemTray tray(TestDisplay());
  // The settings line ends in "\r\n", the line ending of the settings file.
  folder_.WriteSettings("Automaticstart=1\r\n");
  app::TForm1& form = Create();
  form.show();  // not waited for: it may minimize before it is ever exposed
  ExpectState(kStart);
  ExpectBalloon("Start");
  EXPECT_TRUE(ServerAnswers());
  // After the automatic start the window hides into the tray, since a tray is available.
  EXPECT_TRUE(QtWaitUntil([&] { return !form.isVisible(); }));
  EXPECT_TRUE(Control<QCheckBox>("CheckBox4").isChecked());
  // Only the first showing starts.
  emit Control<app::BalloonTrayIcon>("TrayIcon1").activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(form.isVisible());
  // Stopping and then hiding and showing again must leave the state at kStop, because the start
  // happens only on the first showing.
  Control<QPushButton>("Button4").click();
  form.hide();
  form.show();
  ExpectState(kStop);
}

TEST_F(FormTest, AutomaticStartWithoutATrayKeepsTheWindowReachable) {
  folder_.WriteSettings("Automaticstart=1\r\n");
  app::TForm1& form = Create();
  form.show();  // not waited for: it may minimize before it is ever exposed
  ExpectState(kStart);
  // Without a tray, the automatic start minimizes the window but keeps it visible, so it stays
  // reachable from the task bar.
  EXPECT_TRUE(QtWaitUntil([&] { return form.isMinimized(); }));
  EXPECT_TRUE(form.isVisible());
}

}  // namespace
}  // namespace pelvar::test
