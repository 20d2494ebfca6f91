// The sharing session and the page server watch on a hand-driven event loop:
// the order of each transition's steps and events, the ticks and what they
// write, the watch of the page server and the source's news from its own
// thread, all without a toolkit and without real time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/system_reason.h"
#include "app/capture/capture.h"
#include "app/capture/still_frame_rule.h"
#include "app/sharing_session.h"
#include "app/startup_checks.h"
#include "common/file_path.h"
#include "common/program_names.h"
#include "common/settings.h"
#include "common/settings_keys.h"
#include "tests/app/fake_source.h"
#include "tests/app/manual_event_loop.h"
#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

// The report of a page server ended by signal 9 (Windows names no signals).
#ifdef _WIN32
constexpr char kKilledReport[] = "The page server was ended by signal 9.";
#else
// The expected report for SIGKILL on POSIX systems, where the signal's name follows its number.
constexpr char kKilledReport[] = "The page server was ended by signal 9 (Killed).";
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture builds a SharingSession on a ManualEventLoop, fake sources and a fake page-server
// system, and records each session event as a string in events_, so tests compare whole event
// sequences.
class SessionCoreTest : public ::testing::Test {
 protected:
  SessionCoreTest() {
    settings_.Port = folder_.port();
    // A Speed of 100 gives a 100 ms timer interval, which the first test checks.
    settings_.Speed = 100;
    SessionEvents events;
    events.StateChanged = [this](SharingState state) {
      // The state event notes whether the timer is already on at that moment, which shows the
      // order of steps inside a transition.
      events_.push_back("state " + std::to_string(state) + (session_->timer().active() ? " timer on" : ""));
    };
    events.TransitionDone = [this](SharingState state) { events_.push_back("done " + std::to_string(state)); };
    events.Ticked = [this](std::int32_t elapsed) {
      ++ticks_;
      last_elapsed_ = elapsed;
    };
    events.PageServerFailed = [this](const std::string& why) { events_.push_back("server: " + why); };
    events.FrameWriteWarning = [this](const std::string& reason) {
      // A warning records the ticks counted so far, which shows on which tick the warning came
      // relative to the Ticked events.
      events_.push_back(reason.empty() ? "warning cleared"
                                       : "warning after tick " + std::to_string(ticks_) + ": " + reason);
    };
    events.SharingFailed = [this](const std::string& message) { events_.push_back("failed: " + message); };
    events.SharingEnded = [this](const std::string& message) { events_.push_back("ended: " + message); };
    PageServerSystem system;
    // The server counts as listening only if its pid is listening_pid_ and the port is the
    // configured one; with the initial 0 no fake server listens.
    system.listen_checks = {
        .listens = [this](std::int64_t pid, std::uint16_t port) { return pid == listening_pid_ && port == Port(); },
        .others_listen = [this](std::int64_t, std::uint16_t) { return others_listen_; }};
    system.kill_task = [this](const std::string& name) {
      kill_tasks_.push_back(name);
      // on_kill_task_ lets a test inspect the session at the moment the kill is asked for.
      if (on_kill_task_) on_kill_task_();
    };
    // The session is built last, because the event callbacks above capture this and read session_.
    session_ = std::make_unique<SharingSession>(
        loop_, folder_.dir() + "/", SessionInputs{[this] { return settings_; }, [this] { return options_; }},
        sources_.Factory(), std::move(events), std::move(system));
    // The frame file starts as the stop image, so tests can tell whether a tick wrote a screen.
    capture::MakeStopImage(FrameFile());
  }

  std::string FrameFile() const { return folder_.web("desktop.jpg"); }
  std::uint16_t Port() const { return static_cast<std::uint16_t>(folder_.port()); }
  // The page server of the last launch.
  test::FakeProcess& Server() { return *loop_.processes().back(); }
  // The last launched page server listens from now on.
  void ServerListens() {
    // Advancing by one check interval lets the watch run once and see the server listening.
    listening_pid_ = Server().pid();
    loop_.Advance(PageServer::kListenCheckInterval);
  }
  std::string StopImage() const {
    // The stop image is made in a separate temporary folder, to compare against without touching
    // the frame file.
    const test::TempDir dir;
    capture::MakeStopImage(dir / "stop.jpg");
    return test::ReadFile(dir / "stop.jpg");
  }

  test::AppFolder folder_{std::vector<std::string>{}};  // web files only: the page servers here are fakes
  test::ManualEventLoop loop_;
  AppSettings settings_;
  CaptureOptions options_;
  test::FakeSources sources_;
  // logs_ is a reference into sources_, so it sees every source the factory makes, one log per
  // Start.
  std::vector<std::shared_ptr<test::SourceLog>>& logs_ = sources_.logs;
  std::vector<std::string> events_;
  std::vector<std::string> kill_tasks_;
  std::function<void()> on_kill_task_;
  std::int64_t listening_pid_ = 0;
  bool others_listen_ = false;
  int ticks_ = 0;
  std::int32_t last_elapsed_ = -1;
  std::unique_ptr<SharingSession> session_;
};

TEST_F(SessionCoreTest, StartWritesTheSettingsThenRunsTheTimerThenLaunchesThePageServer) {
  settings_.Title = "Lesson 7";
  session_->Start();
  // The timer is already on when state 1 is reported, and the "done" event follows it.
  EXPECT_EQ(events_, (std::vector<std::string>{"state 1 timer on", "done 1"}));
  EXPECT_EQ(session_->timer().interval(), 100ms);
  EXPECT_EQ(loop_.TimerNamed("Timer1"), &session_->timer());
  EXPECT_EQ(ReadAppSettings(IniFile(folder_ / kSettingsFileName)).Title, "Lesson 7");
  ASSERT_EQ(loop_.processes().size(), 1u);
  EXPECT_EQ(Server().executable(), folder_.dir() + "/" + PageServerFileName());
  EXPECT_EQ(sources_.speed, 100) << "the factory gets the settings just written";
}

TEST_F(SessionCoreTest, TicksCountTheSecondsOfTheLoopsClockSinceTheLastStart) {
  session_->Start();
  // With the 100 ms interval, 2550 ms give 25 ticks; the elapsed time is reported in whole
  // seconds, so 2.5 s reads as 2.
  loop_.Advance(2550ms);
  EXPECT_EQ(ticks_, 25);
  EXPECT_EQ(last_elapsed_, 2);
  EXPECT_NE(test::ReadFile(FrameFile()), StopImage()) << "the screen written";

  session_->Pause();
  loop_.Advance(10s);
  EXPECT_EQ(ticks_, 25) << "no tick in a pause";
  session_->Start();
  // After the pause and a new Start, the first tick 100 ms later reports 0 seconds, not the 12
  // seconds since the first Start.
  loop_.Advance(100ms);
  EXPECT_EQ(last_elapsed_, 0) << "the time counts from the last Start";
}

TEST_F(SessionCoreTest, AStillScreenIsWrittenOnceAfterEachStart) {
  sources_.tell_changes = true;  // the source says the screen never changes
  auto identity = capture::IdentifyFile(FrameFile());
  for (const char* way : {"first Start", "Pause and Start", "Stop and Start"}) {
    SCOPED_TRACE(way);
    if (way == std::string("Pause and Start")) session_->Pause();
    if (way == std::string("Stop and Start")) session_->Stop();
    session_->Start();
    loop_.Advance(100ms);
    const auto written = capture::IdentifyFile(FrameFile());
    EXPECT_NE(written, identity) << "the first tick writes";
    const int grabs = logs_.back()->grabs;
    // Another 500 ms means five more ticks that neither grab nor write, since the source reports
    // no change.
    loop_.Advance(500ms);
    EXPECT_EQ(capture::IdentifyFile(FrameFile()), written) << "not written again";
    EXPECT_EQ(logs_.back()->grabs, grabs) << "nor grabbed";
    identity = written;
  }
}

TEST_F(SessionCoreTest, TheWriteWarningComesAtTheThirdFailedTickAndGoesWithTheNextWriteOrTransition) {
  session_->Start();
  loop_.Advance(100ms);
  events_.clear();
  fs::remove(FileSystemPath(FrameFile()));
  // A folder in the frame file's place makes every write fail. The first tick, at 100 ms, has
  // already written, so ticks 2, 3 and 4 fail.
  fs::create_directory(FileSystemPath(FrameFile()));  // in the way of every frame
  loop_.Advance(500ms);
  const std::string reason = "Unable to create file \"" + SystemPathText(FrameFile()) + "\": " + test::FolderInTheWayReason();
  // The warning fires during tick 4, the third failed one, before its Ticked event, so ticks_
  // still reads 3. Ticks 5 and 6 fail too but repeat nothing.
  EXPECT_EQ(events_, (std::vector<std::string>{"warning after tick 3: " + reason})) << "once, before the third tick is told";
  fs::remove(FileSystemPath(FrameFile()));
  loop_.Advance(100ms);
  EXPECT_EQ(events_.back(), "warning cleared");
  EXPECT_TRUE(test::IsRegularFile(FrameFile()));

  fs::remove(FileSystemPath(FrameFile()));
  fs::create_directory(FileSystemPath(FrameFile()));
  // Three more failing ticks bring the warning back; Pause then clears it before it reports state
  // 2.
  loop_.Advance(300ms);
  events_.clear();
  session_->Pause();
  EXPECT_EQ(events_, (std::vector<std::string>{"warning cleared", "state 2", "done 2"}));
}

TEST_F(SessionCoreTest, AFailedCaptureIsNoWriteWarning) {
  session_->Start();
  logs_[0]->fail = true;
  loop_.Advance(1s);
  EXPECT_EQ(ticks_, 10) << "the ticks go on";
  EXPECT_EQ(events_, (std::vector<std::string>{"state 1 timer on", "done 1"}));
  // Capture failures leave the frame file as the stop image and raise no warning, while the ticks
  // go on.
  EXPECT_EQ(test::ReadFile(FrameFile()), StopImage());
}

// The watch of the page server, each way it stops serving: sharing goes to
// Stop inside the process's or the timer's callback, and the reason is told
// afterwards, from a task of its own.
TEST_F(SessionCoreTest, APageServerThatStopsServingEndsSharingAndIsReportedAfterwards) {
  struct Case {
    const char* what;
    std::function<void()> happen;
    std::string report;
    // Told by the process itself, not by the loop's timer (whose turn runs
    // the posted tasks at once, as a real loop does).
    bool from_process = true;
  };
  // The port as text, as it appears in the expected reports.
  const std::string port = std::to_string(folder_.port());
  const Case cases[] = {
      {"ends with its message",
       [this] {
         Server().WriteError("Binding of socket ");
         Server().WriteError("failed: 99\n");
         Server().Exit({.by_signal = false, .number = 0});
       },
       "The page server has ended: Binding of socket failed: 99"},
      {"is killed", [this] { Server().Exit({.by_signal = true, .number = 9}); },
       kKilledReport},
      {"cannot be started", [this] { Server().FailToStart("No such file or directory"); },
       "The page server could not be started: No such file or directory"},
      {"never listens", [this] { loop_.Advance(PageServer::kListenDeadline + 100ms); },
       "The page server does not listen on port " + port + ".", false},
      {"listens beside another program",
       [this] {
         others_listen_ = true;
         ServerListens();
       },
       "Another program listens on port " + port +
           " too, so viewers could reach it instead of the page server. Choose another port, or end that program.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    others_listen_ = false;
    // A 1000000 ms interval keeps any tick from running during the case.
    settings_.Speed = 1000000;  // no tick on the way
    session_->Start();
    events_.clear();
    c.happen();
    // In the timer-driven cases the loop's turn may already have run the posted report, so only
    // the process cases check the state before RunPosted.
    if (c.from_process) {
      EXPECT_EQ(events_, (std::vector<std::string>{"state 0", "done 0"})) << "Stop first, the report not yet";
    }
    EXPECT_FALSE(Server().running());
    // Stopping also lets the source go, even in the process cases before the report is run.
    EXPECT_EQ(session_->source(), nullptr);
    // The posted report only now reaches PageServerFailed, after Stop's own events.
    loop_.RunPosted();
    EXPECT_EQ(events_, (std::vector<std::string>{"state 0", "done 0", "server: " + c.report}));
    EXPECT_FALSE(session_->page_server().running());
  }
}

TEST_F(SessionCoreTest, AListeningServerIsWatchedNoLongerThanTillItListens) {
  session_->Start();
  ServerListens();
  EXPECT_TRUE(session_->page_server().listening());
  // Twice the deadline passes with no effect, since the listen deadline no longer applies once the
  // server listens.
  loop_.Advance(PageServer::kListenDeadline * 2);
  EXPECT_EQ(session_->state(), kStart) << "no deadline once it listens";
  EXPECT_TRUE(Server().running());
}

TEST_F(SessionCoreTest, PauseKeepsThePageServerAndStopEndsEveryOneQuietly) {
  session_->Start();
  ServerListens();
  session_->Pause();
  session_->Start();
  // Pause keeps the server running, so the new Start launches no second process.
  EXPECT_EQ(loop_.processes().size(), 1u) << "out of Pause it serves on";
  EXPECT_TRUE(kill_tasks_.empty());
  events_.clear();
  session_->Stop();
  EXPECT_EQ(events_, (std::vector<std::string>{"state 0", "done 0"}));
  EXPECT_TRUE(loop_.processes()[0]->ended_by_core());
  // Stop also asks for every page server of this name to be ended, which is the one recorded kill
  // task.
  EXPECT_EQ(kill_tasks_, (std::vector<std::string>{PageServerFileName()})) << "and every other one of this user";
  // An exit signal arriving after Stop must not be reported as a failure.
  loop_.processes()[0]->Exit({.by_signal = true, .number = 15});  // its end comes late
  loop_.Advance(1s);
  EXPECT_EQ(events_.size(), 2u) << "a server ended by Stop is no failure";
}

TEST_F(SessionCoreTest, ExitTurnsTheTimerOffFirstThenLetsTheSourceGoEndsThePageServersAndWritesTheStopImage) {
  session_->Start();
  loop_.Advance(100ms);
  const std::string frame = test::ReadFile(FrameFile());
  ASSERT_NE(frame, StopImage());
  events_.clear();
  bool checked = false;
  // The callback runs during Exit's kill step and checks the order: timer off, source released and
  // server ended before it, stop image only after it.
  on_kill_task_ = [&] {
    checked = true;
    EXPECT_FALSE(session_->timer().active());
    EXPECT_FALSE(logs_[0]->alive);
    EXPECT_TRUE(loop_.processes()[0]->ended_by_core());
    EXPECT_EQ(test::ReadFile(FrameFile()), frame) << "the stop image comes last";
  };
  session_->Exit();
  EXPECT_TRUE(checked);
  EXPECT_EQ(test::ReadFile(FrameFile()), StopImage());
  EXPECT_TRUE(events_.empty()) << "Exit reports nothing";
}

TEST_F(SessionCoreTest, AStartThatCannotWriteTheSettingsOrGetASourceLeavesEverythingOff) {
  struct Case {
    const char* what;
    bool settings_blocked;
    bool factory_fails;
  };
  // One case blocks the settings file with a folder, the other makes the factory fail; both make
  // Start throw and leave it in Stop, with no events, timer or process.
  for (const Case& c : {Case{"settings", true, false}, Case{"source", false, true}}) {
    SCOPED_TRACE(c.what);
    if (c.settings_blocked) fs::create_directory(FileSystemPath(folder_ / kSettingsFileName));
    sources_.fail = c.factory_fails;
    EXPECT_THROW(session_->Start(), std::runtime_error);
    EXPECT_EQ(session_->state(), kStop);
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(session_->timer().active());
    EXPECT_TRUE(loop_.processes().empty());
    // The blocking folder is removed so the next case starts clean.
    fs::remove_all(FileSystemPath(folder_ / kSettingsFileName));
  }
  // In the settings case Start throws before reaching the factory, so only the source case calls
  // it.
  EXPECT_EQ(sources_.made, 1) << "the factory only after the settings";
}

// --- A source that asks the desktop first; its news comes from its own thread.

TEST_F(SessionCoreTest, TheConsentStartsTheTimerAndTheFirstPictureIsWrittenAtOnce) {
  sources_.first_state = capture::SourceState::kAsking;
  // A 600000 ms interval means that only the first picture, and no timer tick, can cause a write
  // here.
  settings_.Speed = 600000;
  session_->Start();
  // Waiting for consent is state 3, with the timer still off, but the page server is already
  // launched.
  EXPECT_EQ(events_, (std::vector<std::string>{"state 3", "done 3"}));
  EXPECT_EQ(loop_.processes().size(), 1u) << "the page server serves the stop image meanwhile";
  loop_.Advance(1s);
  EXPECT_EQ(session_->state(), kWaiting);
  events_.clear();
  // The answer comes as if from the source's thread, so it is only queued until RunPosted runs it.
  logs_[0]->Answer(capture::SourceState::kSharing);
  EXPECT_EQ(session_->state(), kWaiting) << "the news waits for the window thread";
  loop_.RunPosted();
  EXPECT_EQ(events_, (std::vector<std::string>{"state 1 timer on", "done 1"}));
  EXPECT_EQ(ticks_, 0);
  // The first picture makes one immediate tick; a second first picture in the same Start does not
  // tick again.
  logs_[0]->FirstPicture();
  loop_.RunPosted();
  EXPECT_EQ(ticks_, 1) << "written at once, not a Speed later";
  EXPECT_NE(test::ReadFile(FrameFile()), StopImage());
  logs_[0]->FirstPicture();
  loop_.RunPosted();
  EXPECT_EQ(ticks_, 1) << "once per Start";
}

TEST_F(SessionCoreTest, EachEndOfTheSourceStopsSharingWithItsMessage) {
  struct Case {
    capture::SourceState answer;
    std::string reason;
    std::string event;
  };
  const Case cases[] = {
      {capture::SourceState::kRefused, "",
       "failed: The screen is not shared: the permission to share it was not given (the desktop's question was "
       "declined or closed). Press Start to be asked again."},
      {capture::SourceState::kFailed, "PipeWire is not running.",
       "failed: The screen cannot be shared. PipeWire is not running."},
      {capture::SourceState::kEnded, "The desktop ended the screen sharing",
       "ended: Stop. The desktop ended the screen sharing."},
  };
  sources_.first_state = capture::SourceState::kAsking;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    session_->Start();
    events_.clear();
    kill_tasks_.clear();
    // The source's reason is appended to the message, as the expected events show, and each end
    // lets the source and the server go.
    logs_.back()->Answer(c.answer, c.reason);
    loop_.RunPosted();
    EXPECT_EQ(events_, (std::vector<std::string>{"state 0", c.event}));
    EXPECT_FALSE(logs_.back()->alive);
    EXPECT_TRUE(loop_.processes().back()->ended_by_core());
    EXPECT_EQ(kill_tasks_.size(), 1u);
  }
}

TEST_F(SessionCoreTest, NewsOfASourceLetGoChangesNothing) {
  sources_.first_state = capture::SourceState::kAsking;
  session_->Start();
  logs_[0]->Answer(capture::SourceState::kSharing);  // queued, not yet run
  session_->Stop();
  events_.clear();
  // The queued news is run, which is the one task, yet after Stop it changes nothing.
  EXPECT_EQ(loop_.RunPosted(), 1);
  EXPECT_EQ(session_->state(), kStop);
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(session_->timer().active());

  // News still queued when the session itself is gone finds no session.
  session_->Start();
  logs_[1]->Answer(capture::SourceState::kSharing);
  events_.clear();
  // The session is destroyed while its news is still queued; running the task later must find no
  // session and raise no event.
  session_.reset();
  EXPECT_EQ(loop_.RunPosted(), 1);
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace pelvar::app
