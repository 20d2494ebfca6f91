// Start, Pause and Stop from the window: the buttons, the tray menu's
// entries and F9, and what each transition shows and leaves behind.

#include <QAction>
#include <QGuiApplication>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <filesystem>

#include "app/error_report.h"
#include "tests/app/fake_source.h"
#include "tests/app/form_fixture.h"
#include "tests/app/qt_screen.h"
#include "tests/package/process_scan.h"

namespace pelvar::test {
namespace {

namespace fs = std::filesystem;

// Start stores the settings, sets the timer to Speed, moves focus to Pause and shows a Start
// balloon. The caption stays plain "[ Start ]" until the first tick adds the elapsed time as two
// digits, a colon and two digits.
TEST_F(FormTest, StartServesAndCapturesAtTheInterval) {
  folder_.WriteSettings("Speed=100\r\nTitle=Lesson\r\n");
  app::TForm1& form = Open();
  QTest::mouseClick(&Control<QPushButton>("Button3"), Qt::LeftButton);
  // The saved file carries this folder's port, so Start wrote the settings from the controls.
  EXPECT_NE(ReadFile(folder_ / "mirvo.ini").find("Port=" + std::to_string(folder_.port()) + "\r\n"), std::string::npos);
  EXPECT_EQ(Control<QTimer>("Timer1").interval(), 100);
  // The caption is checked right after the click, before any tick has run.
  EXPECT_EQ(form.windowTitle(), kStartCaption) << "until the first tick";
  ExpectState(kStart);
  EXPECT_EQ(form.focusWidget(), &Control<QPushButton>("Button8"));
  ExpectBalloon("Start");

  // The page server may need a moment to listen, so the check waits for the port before the HTTP
  // request is sent.
  ASSERT_TRUE(ServerAnswers());
  EXPECT_TRUE(HttpExchange(folder_.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(FramesArrive(1));
  // A still screen is written once; each change reaches the file at a tick.
  ASSERT_TRUE(FramesArriveAsThePointerMoves(2));
  // The frame is read from disk as a JPEG. Its size must equal the primary screen's size, not half
  // of it or a window's size.
  const QImage frame(QString::fromStdString(folder_.web("desktop.jpg")), "JPEG");
  EXPECT_EQ(frame.size(), QGuiApplication::primaryScreen()->size()) << "a frame of the whole display";

  const QRegularExpression elapsed(QStringLiteral("^Pelvar Screen Sharing - \\[ Start \\] - \\d\\d:\\d\\d$"));
  // The wait lasts until a tick has rewritten the caption into the elapsed form.
  EXPECT_TRUE(QtWaitUntil([&] { return elapsed.match(form.windowTitle()).hasMatch(); }))
      << form.windowTitle().toStdString();
  // The tray tooltip follows the caption, elapsed time included.
  EXPECT_EQ(Control<app::BalloonTrayIcon>("TrayIcon1").toolTip(), form.windowTitle());
}

// Pause stops the ticks but not the page server. Start out of Pause uses the Speed as it stands
// then.
TEST_F(FormTest, PauseKeepsTheServerAndStartAgainResumes) {
  folder_.WriteSettings("Speed=100\r\n");
  app::TForm1& form = Open();
  auto& start = Control<QPushButton>("Button3");
  auto& pause = Control<QPushButton>("Button8");
  start.click();
  ASSERT_TRUE(ServerAnswers());
  // After Pause, focus goes to Start, which is the button that leads out of the pause.
  pause.click();
  EXPECT_EQ(form.windowTitle(), kPauseCaption);
  ExpectState(kPause);
  EXPECT_EQ(form.focusWidget(), &start);
  ExpectBalloon("Pause");
  // The same port still answers, so Pause did not end the server.
  EXPECT_TRUE(PortAnswers(folder_.port())) << "the page server keeps serving";

  // Speed is changed while paused; the next Start must give the timer 300 ms instead of the 100 it
  // started with.
  Control<QSpinBox>("SpinEdit2").setValue(300);
  start.click();  // out of Pause
  ExpectState(kStart);
  EXPECT_EQ(Control<QTimer>("Timer1").interval(), 300) << "a Speed changed in the pause reaches the timer";
  EXPECT_TRUE(FramesArrive(1));
  EXPECT_TRUE(PortAnswers(folder_.port()));

  // Stop is pressed from Pause here, not from Start, so both ways to Stop end the server.
  pause.click();
  Control<QPushButton>("Button4").click();  // Stop out of Pause
  ExpectState(kStop);
  EXPECT_TRUE(ServerGone());
}

// Stop ends the page server and moves focus back to Start. The frame file keeps the last capture
// instead of the stop image.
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

// MenuItem2, MenuItem3 and MenuItem4 drive the same Start, Pause and Stop transitions as the three
// buttons.
TEST_F(FormTest, TrayMenuEntriesRunTheButtons) {
  folder_.WriteSettings();
  Open();
  Control<QAction>("MenuItem2").trigger();
  ExpectState(kStart);
  // The wait for the server comes before Pause, so that the final Stop has a running server to
  // end.
  ASSERT_TRUE(ServerAnswers());
  Control<QAction>("MenuItem3").trigger();
  ExpectState(kPause);
  Control<QAction>("MenuItem4").trigger();
  ExpectState(kStop);
  EXPECT_TRUE(ServerGone());
}

// F9 toggles: from Stop it starts, from Start it pauses, and from Pause it starts again.
TEST_F(FormTest, F9StartsOrPauses) {
  folder_.WriteSettings();
  Open();
  // Keys go to the focused widget when there is one, the way a real key press would.
  QTest::keyClick(KeyTarget(), Qt::Key_F9);
  ExpectState(kStart);
  QTest::keyClick(KeyTarget(), Qt::Key_F9);
  ExpectState(kPause);
  QTest::keyClick(KeyTarget(), Qt::Key_F9);
  ExpectState(kStart);
  EXPECT_TRUE(ServerAnswers());
}

// A directory stands where the settings file must be written, so Start fails at its first step.
// The report names the path, and the window stays in Stop.
TEST_F(FormTest, FailedStartChangesNothing) {
  app::TForm1& form = Open();
  fs::create_directory(folder_ / "mirvo.ini");  // the settings file cannot be written
  DialogAnswerer answerer;
  QTest::mouseClick(&Control<QPushButton>("Button3"), Qt::LeftButton);
  // The report is a dialog that DialogAnswerer catches, so the check waits until it has been seen.
  ASSERT_TRUE(QtWaitUntil([&] { return !answerer.seen().empty(); }));
  EXPECT_NE(answerer.seen()[0].text.indexOf(QString::fromStdString(folder_ / "mirvo.ini")), -1)
      << answerer.seen()[0].text.toStdString();
  EXPECT_EQ(form.windowTitle(), kStopCaption);
  ExpectState(kStop);
}

// The end-program hook is set to the window's Exit handler. Answering the report with its
// destructive button must run the hook, which closes the window once.
TEST_F(FormTest, ErrorReportCanEndTheProgram) {
  app::TForm1& form = Open();
  QSignalSpy closed(&form, &app::TForm1::Closed);
  app::SetEndProgramAction([&form] { form.MenuItem1Click(); });
  fs::create_directory(folder_ / "mirvo.ini");
  DialogAnswerer answerer(QMessageBox::DestructiveRole);  // the report's "Exit"
  Control<QPushButton>("Button3").click();
  EXPECT_TRUE(QtWaitUntil([&] { return closed.count() == 1; }));
  // The hook is cleared so that reports in later tests do not reach this window.
  app::SetEndProgramAction({});
}

// The page server cannot listen: another program holds the port. The page
// server says so on its stderr; the presenter reads it in a box and in the
// balloon, and sharing goes back to Stop.
TEST_F(FormTest, APageServerThatCannotListenIsReportedAndSharingStops) {
  // A socket holds the page server's port before Start, so the server started by the window cannot
  // bind to it.
  const UniqueFd holder = HoldPort(folder_.port());
  ASSERT_TRUE(holder);
  folder_.WriteSettings("Speed=100\r\n");
  app::TForm1& form = Open();
  DialogAnswerer answerer;
  Control<QPushButton>("Button3").click();
  ASSERT_TRUE(QtWaitUntil([&] { return !answerer.seen().empty(); }));
  const QString message = answerer.seen()[0].text;
  // The box carries the page server's own stderr text with the port number in it.
  EXPECT_TRUE(message.contains(QStringLiteral("Binding of socket failed: %1").arg(folder_.port())))
      << message.toStdString();
  EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Critical);
  EXPECT_EQ(form.windowTitle(), kStopCaption);
  ExpectState(kStop);
  const auto& tray = Control<app::BalloonTrayIcon>("TrayIcon1");
  // The balloon repeats the box's text word for word and uses the Warning flag instead of
  // Information.
  EXPECT_EQ(tray.BalloonHint, message);
  EXPECT_EQ(tray.BalloonFlags, QSystemTrayIcon::Warning);
  // No process of this folder's page server executable is left.
  EXPECT_TRUE(ProcessesOfExecutable(folder_ / "mirvoconsole").empty());
  // The failure is reported in exactly one box, even though the server both failed and ended.
  EXPECT_EQ(answerer.seen().size(), 1u) << "one report";
}

// The page server ends while sharing runs or pauses: reported with the
// reason, and sharing goes back to Stop.
TEST_F(FormTest, APageServerThatEndsWhileSharingIsReportedAndSharingStops) {
  // Each case names the signal sent to the running page server and the reason text the report must
  // carry. For example, SIGKILL must be reported as "signal 9 (Killed)".
  struct Case {
    const char* what;
    bool pause;
    int signal_number;
    const char* reason;  // in the report
  };
  const Case cases[] = {
      {"killed while sharing", false, SIGKILL, "signal 9 (Killed)"},
      {"interrupted in a pause", true, SIGINT, "signal 2 (Interrupt)"},
      {"ended by someone else", false, SIGTERM, "exit code 0"},
  };
  // The settings are written once before the loop. Each round then opens a fresh window on the
  // same folder.
  folder_.WriteSettings("Speed=100\r\n");
  for (const auto& c : cases) {
    Open();
    Control<QPushButton>("Button3").click();
    ASSERT_TRUE(ServerAnswers()) << c.what;
    // In the second case the server is signalled while sharing is paused instead of running.
    if (c.pause) Control<QPushButton>("Button8").click();
    // Exactly one page server of this folder must run, so the signal reaches the server that this
    // window started.
    const auto servers = ProcessesOfExecutable(folder_ / "mirvoconsole");
    ASSERT_EQ(servers.size(), 1u) << c.what;
    // The answerer is in place before the signal, so the report that follows is caught.
    DialogAnswerer answerer;
    ::kill(servers[0], c.signal_number);
    ASSERT_TRUE(QtWaitUntil([&] { return !answerer.seen().empty(); })) << c.what;
    EXPECT_TRUE(answerer.seen()[0].text.contains(QString::fromLatin1(c.reason)))
        << c.what << ": " << answerer.seen()[0].text.toStdString();
    ExpectState(kStop);
    EXPECT_EQ(form_->windowTitle(), kStopCaption) << c.what;
    // The balloon shows the same text as the box.
    EXPECT_EQ(Control<app::BalloonTrayIcon>("TrayIcon1").BalloonHint, answerer.seen()[0].text) << c.what;
    // The window is ended here, so the next round's Open starts with no window and no server left
    // over.
    form_.reset();
  }
}

// Start out of Pause finds its page server serving: that server serves on,
// and nothing is reported.
TEST_F(FormTest, StartOutOfPauseKeepsTheServingPageServerWithoutAReport) {
  // The process list taken while sharing is compared after Pause and Start, to show that no new
  // server was started.
  ASSERT_TRUE(OpenAndShare());
  const auto servers = ProcessesOfExecutable(folder_ / "mirvoconsole");
  ASSERT_EQ(servers.size(), 1u);
  DialogAnswerer answerer;
  // Pause and then Start, one right after the other: Start finds its server still answering.
  Control<QPushButton>("Button8").click();
  Control<QPushButton>("Button3").click();
  // The first frame after Start is counted before the pointer moves, so a still screen must still
  // produce one write.
  ASSERT_TRUE(FramesArrive(1)) << "the first tick after Start writes";
  ASSERT_TRUE(FramesArriveAsThePointerMoves(4));
  // The streamed text is built only when the check fails, that is, when a box was seen. So the
  // index 0 is only read when the list has an entry.
  EXPECT_TRUE(answerer.seen().empty()) << answerer.seen()[0].text.toStdString();
  ExpectState(kStart);
  // The same process IDs as before Pause: the server that was running serves on.
  EXPECT_EQ(ProcessesOfExecutable(folder_ / "mirvoconsole"), servers) << "the same server serves";
  EXPECT_TRUE(PortAnswers(folder_.port()));
}

// Frames that cannot be written tick after tick (here a folder stands in the
// frame file's place): after a few ticks the caption and the tray tooltip say
// so and a balloon tells why; once frames are written again, that goes.
TEST_F(FormTest, FramesThatCannotBeWrittenAreShownUntilTheyAreWrittenAgain) {
  // Frame writes are made to fail by putting a directory where the frame file goes. Then the
  // directory is removed again, and at the end the failure is made once more and followed by a
  // Pause.
  ASSERT_TRUE(OpenAndShare());
  app::TForm1& form = *form_;
  const auto& tray = Control<app::BalloonTrayIcon>("TrayIcon1");
  // The file is removed first, so that the directory can be made under the same name.
  fs::remove(folder_.web("desktop.jpg"));
  fs::create_directory(folder_.web("desktop.jpg"));
  // The suffix appears only after several failed ticks, so the check waits for it instead of
  // testing at once.
  ASSERT_TRUE(QtWaitUntil([&] { return form.windowTitle().endsWith(QStringLiteral(" - Frames cannot be written")); }))
      << form.windowTitle().toStdString();
  EXPECT_TRUE(form.windowTitle().startsWith(kStartCaption + QStringLiteral(" - ")));
  EXPECT_EQ(tray.toolTip(), form.windowTitle());
  EXPECT_EQ(tray.BalloonFlags, QSystemTrayIcon::Warning);
  // The balloon names the file and gives the system's error for writing to a directory.
  EXPECT_EQ(tray.BalloonHint.toStdString(),
            "Frames cannot be written: Unable to create file \"" + folder_.web("desktop.jpg") + "\": Is a directory");
  ExpectState(kStart);  // the ticks go on

  // With the directory gone, the next tick can write again. The caption returns to the plain
  // elapsed form and the frame file is a regular file once more.
  fs::remove(folder_.web("desktop.jpg"));
  const QRegularExpression elapsed(QStringLiteral("^Pelvar Screen Sharing - \\[ Start \\] - \\d\\d:\\d\\d$"));
  EXPECT_TRUE(QtWaitUntil([&] { return elapsed.match(form.windowTitle()).hasMatch(); }))
      << form.windowTitle().toStdString();
  EXPECT_TRUE(IsRegularFile(folder_.web("desktop.jpg")));
  EXPECT_EQ(tray.toolTip(), form.windowTitle());

  // A Pause ends the run of ticks, and with it a warning.
  fs::remove(folder_.web("desktop.jpg"));
  // The same failure is made again to check that Pause clears a warning that is showing.
  fs::create_directory(folder_.web("desktop.jpg"));
  ASSERT_TRUE(QtWaitUntil([&] { return form.windowTitle().contains(QStringLiteral("Frames cannot be written")); }));
  // After Pause, the caption and the tooltip are the plain Pause caption, without the warning
  // suffix.
  Control<QPushButton>("Button8").click();
  EXPECT_EQ(form.windowTitle(), kPauseCaption);
  EXPECT_EQ(tray.toolTip(), kPauseCaption);
}

// --- A desktop that asks the presenter for the screen first (Wayland's
// portal), played by fake sources whose answer comes from another thread.

class FormConsentTest : public FormTest {
 protected:
  // Opens the window at Speed 100 and presses Start; the source asks.
  void OpenAndStart() {
    // Speed 100 keeps the ticks short once consent comes.
    folder_.WriteSettings("Speed=100\r\n");
    // This must be set before Open, because the factory hands out sources that start in the asking
    // state.
    sources_.first_state = capture::SourceState::kAsking;
    Open(sources_.Factory());
    Control<QPushButton>("Button3").click();
  }
  // Source() is the first source the factory made. at throws if none was made.
  test::SourceLog& Source() { return *sources_.logs.at(0); }

  // It makes the fake capture sources, counts how many were made and keeps a log for each.
  FakeSources sources_;
};

// While the desktop asks, the window shows the waiting caption, focuses Stop and already runs the
// page server. The frame file holds the stop image, and F9 does nothing. Once the answer is
// Sharing, the window goes to Start.
TEST_F(FormConsentTest, WhileTheDesktopAsksTheWindowSaysSoAndOffersStopOnly) {
  OpenAndStart();
  app::TForm1& form = *form_;
  EXPECT_EQ(form.windowTitle(), kWaitingCaption);
  ExpectState(app::kWaiting);  // the tooltip says the same
  EXPECT_EQ(form.focusWidget(), &Control<QPushButton>("Button4"));
  ExpectBalloon("Waiting for permission to share the screen\u2026");
  EXPECT_TRUE(ServerAnswers()) << "the page server runs already";
  QTest::keyClick(KeyTarget(), Qt::Key_F9);
  EXPECT_EQ(form.windowTitle(), kWaitingCaption) << "F9 has nothing to do while the desktop asks";
  // Still one source after F9, so the key did not start a second request.
  EXPECT_EQ(sources_.made, 1);
  EXPECT_EQ(ReadFile(folder_.web("desktop.jpg")), StopImage()) << "viewers keep the stop image";

  // The answer comes from another thread, so the window only sees it later, through its event
  // loop. The check then waits for the caption to change.
  Source().Answer(capture::SourceState::kSharing);
  ASSERT_TRUE(QtWaitUntil([&] { return form.windowTitle() != kWaitingCaption; }));
  EXPECT_EQ(form.windowTitle(), kStartCaption);
  ExpectState(kStart);
  ExpectBalloon("Start");
  EXPECT_TRUE(FramesArrive(1)) << "the first tick after the consent writes";
}

// Stop during the question returns to Stop at once, ends the source and ends the page server.
TEST_F(FormConsentTest, StopWhileTheDesktopAsksTakesTheQuestionBack) {
  OpenAndStart();
  ASSERT_TRUE(ServerAnswers());
  Control<QPushButton>("Button4").click();
  EXPECT_EQ(form_->windowTitle(), kStopCaption);
  ExpectState(kStop);
  ExpectBalloon("Stop");
  EXPECT_FALSE(Source().alive) << "the source, and with it the desktop's question, is gone";
  EXPECT_TRUE(ServerGone());
}

// A failed consent shows a warning box with the app's name as title and one button. Its text is
// "The screen cannot be shared. " followed by the source's reason. Sharing returns to Stop and the
// server ends.
TEST_F(FormConsentTest, NoConsentShowsAMessageBoxAndStops) {
  OpenAndStart();
  ASSERT_TRUE(ServerAnswers());
  DialogAnswerer answerer;
  Source().Answer(capture::SourceState::kFailed,
                  "There is no desktop portal on the session bus: install xdg-desktop-portal.");
  ASSERT_TRUE(QtWaitUntil([&] { return !answerer.seen().empty(); }));
  const SeenDialog& box = answerer.seen()[0];
  EXPECT_EQ(box.title, QCoreApplication::applicationName());
  EXPECT_EQ(box.text,
            "The screen cannot be shared. There is no desktop portal on the session bus: install xdg-desktop-portal.");
  EXPECT_EQ(box.icon, QMessageBox::Warning);
  EXPECT_EQ(box.buttons, 1);
  EXPECT_EQ(form_->windowTitle(), kStopCaption);
  ExpectState(kStop);
  EXPECT_TRUE(ServerGone()) << "nothing is left running";
  // Only one box is shown for the failure.
  EXPECT_EQ(answerer.seen().size(), 1u) << "one box";
}

// When the desktop ends sharing, the window reports it only in the balloon, as "Stop. " followed
// by the reason and a full stop. No box is shown.
TEST_F(FormConsentTest, TheDesktopEndingTheSharingStopsAndSaysSoInTheBalloon) {
  OpenAndStart();
  Source().Answer(capture::SourceState::kSharing);
  ASSERT_TRUE(FramesArrive(1));
  DialogAnswerer answerer;
  Source().Answer(capture::SourceState::kEnded, "The desktop ended the screen sharing");
  ASSERT_TRUE(QtWaitUntil([&] { return form_->windowTitle() == kStopCaption; }));
  ExpectState(kStop);
  ExpectBalloon("Stop. The desktop ended the screen sharing.");
  EXPECT_TRUE(ServerGone());
  // This pause gives any box time to appear before the check that none did.
  QTest::qWait(100);
  EXPECT_TRUE(answerer.seen().empty()) << "the balloon tells it; no box waits for an answer";
}

}  // namespace
}  // namespace pelvar::test
