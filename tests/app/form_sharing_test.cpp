// Start, Pause and Stop from the window: the buttons, the tray menu's
// entries and F9, and what each transition shows and leaves behind.

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "app/error_report.h"
#include "tests/app/form_fixture.h"
#include "tests/app/qt_screen.h"

namespace pelvar::test {
namespace {

namespace fs = std::filesystem;

TEST_F(FormTest, StartServesAndCapturesAtTheInterval) {
  folder_.WriteSettings("Speed=100\r\nTitle=Lesson\r\n");
  app::TForm1& form = Open();
  QTest::mouseClick(&Control<QPushButton>("Button3"), Qt::LeftButton);
  EXPECT_NE(ReadFile(folder_ / "mirvo.ini").find("Port=" + std::to_string(folder_.port()) + "\r\n"), std::string::npos);
  EXPECT_EQ(Control<QTimer>("Timer1").interval(), 100);
  EXPECT_EQ(form.windowTitle(), kStartCaption) << "until the first tick";
  ExpectState(kStart);
  EXPECT_EQ(form.focusWidget(), &Control<QPushButton>("Button8"));
  ExpectBalloon("Start");

  ASSERT_TRUE(ServerAnswers());
  EXPECT_TRUE(HttpExchange(folder_.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(FramesArrive(1));
  // A still screen is written once; each change reaches the file at a tick.
  for (int move = 1; move <= 2; ++move) {
    QCursor::setPos(100 + 40 * move, 100);
    ASSERT_TRUE(FramesArrive(1)) << "after pointer move " << move;
  }
  const QImage frame(QString::fromStdString(folder_.web("desktop.jpg")), "JPEG");
  EXPECT_EQ(frame.size(), QGuiApplication::primaryScreen()->size()) << "a frame of the whole display";

  const QRegularExpression elapsed(QStringLiteral("^Pelvar Screen Sharing - \\[ Start \\] - \\d\\d:\\d\\d$"));
  EXPECT_TRUE(QtWaitUntil([&] { return elapsed.match(form.windowTitle()).hasMatch(); }))
      << form.windowTitle().toStdString();
  EXPECT_EQ(Control<app::BalloonTrayIcon>("TrayIcon1").toolTip(), form.windowTitle());
}

TEST_F(FormTest, PauseKeepsTheServerAndStartAgainResumes) {
  folder_.WriteSettings("Speed=100\r\n");
  app::TForm1& form = Open();
  auto& start = Control<QPushButton>("Button3");
  auto& pause = Control<QPushButton>("Button8");
  start.click();
  ASSERT_TRUE(ServerAnswers());
  pause.click();
  EXPECT_EQ(form.windowTitle(), kPauseCaption);
  ExpectState(kPause);
  EXPECT_EQ(form.focusWidget(), &start);
  ExpectBalloon("Pause");
  EXPECT_TRUE(PortAnswers(folder_.port())) << "the page server keeps serving";

  Control<QSpinBox>("SpinEdit2").setValue(300);
  start.click();  // out of Pause
  ExpectState(kStart);
  EXPECT_EQ(Control<QTimer>("Timer1").interval(), 300) << "a Speed changed in the pause reaches the timer";
  EXPECT_TRUE(FramesArrive(1));
  EXPECT_TRUE(PortAnswers(folder_.port()));

  pause.click();
  Control<QPushButton>("Button4").click();  // Stop out of Pause
  ExpectState(kStop);
  EXPECT_TRUE(ServerGone());
}

TEST_F(FormTest, StopEndsTheServerAndKeepsTheLastFrame) {
  ASSERT_TRUE(OpenAndShare());
  app::TForm1& form = *form_;
  Control<QPushButton>("Button4").click();
  EXPECT_EQ(form.windowTitle(), kStopCaption);
  ExpectState(kStop);
  EXPECT_EQ(form.focusWidget(), &Control<QPushButton>("Button3"));
  ExpectBalloon("Stop");
  EXPECT_TRUE(ServerGone());
  EXPECT_NE(ReadFile(folder_.web("desktop.jpg")), StopImage()) << "the last frame stays";
}

TEST_F(FormTest, TrayMenuEntriesRunTheButtons) {
  folder_.WriteSettings();
  Open();
  Control<QAction>("MenuItem2").trigger();
  ExpectState(kStart);
  ASSERT_TRUE(ServerAnswers());
  Control<QAction>("MenuItem3").trigger();
  ExpectState(kPause);
  Control<QAction>("MenuItem4").trigger();
  ExpectState(kStop);
  EXPECT_TRUE(ServerGone());
}

TEST_F(FormTest, F9StartsOrPauses) {
  folder_.WriteSettings();
  Open();
  QTest::keyClick(KeyTarget(), Qt::Key_F9);
  ExpectState(kStart);
  QTest::keyClick(KeyTarget(), Qt::Key_F9);
  ExpectState(kPause);
  QTest::keyClick(KeyTarget(), Qt::Key_F9);
  ExpectState(kStart);
  EXPECT_TRUE(ServerAnswers());
}

TEST_F(FormTest, FailedStartChangesNothing) {
  app::TForm1& form = Open();
  fs::create_directory(folder_ / "mirvo.ini");  // the settings file cannot be written
  DialogAnswerer answerer;
  QTest::mouseClick(&Control<QPushButton>("Button3"), Qt::LeftButton);
  ASSERT_TRUE(QtWaitUntil([&] { return !answerer.seen().empty(); }));
  EXPECT_NE(answerer.seen()[0].text.indexOf(QString::fromStdString(folder_ / "mirvo.ini")), -1)
      << answerer.seen()[0].text.toStdString();
  EXPECT_EQ(form.windowTitle(), kStopCaption);
  ExpectState(kStop);
}

TEST_F(FormTest, ErrorReportCanEndTheProgram) {
  app::TForm1& form = Open();
  QSignalSpy closed(&form, &app::TForm1::Closed);
  app::SetEndProgramAction([&form] { form.MenuItem1Click(); });
  fs::create_directory(folder_ / "mirvo.ini");
  DialogAnswerer answerer(QMessageBox::DestructiveRole);  // the report's "Exit"
  Control<QPushButton>("Button3").click();
  EXPECT_TRUE(QtWaitUntil([&] { return closed.count() == 1; }));
  app::SetEndProgramAction({});
}

}  // namespace
}  // namespace pelvar::test
