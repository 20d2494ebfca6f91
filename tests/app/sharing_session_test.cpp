// The sharing session on its own, with a fake screen source: the steps of
// each transition and their order, the source's lifetime, the ticks, and the
// page server it starts and ends.

#include "app/sharing_session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QImage>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/capture/capture.h"
#include "app/capture/frame.h"
#include "app/elapsed.h"
#include "app/kill_task.h"
#include "app/qt/qt_event_loop.h"
#include "common/replace_file.h"
#include "common/settings.h"
#include "common/settings_keys.h"
#include "tests/app/fake_source.h"
#include "tests/app/qt_screen.h"
#include "tests/package/process_scan.h"
#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

namespace fs = std::filesystem;
using test::QtWaitUntil;

// The grey value of the frame file at (x, y), or -1 when there is no frame.
int FrameGrey(const std::string& file, int x, int y) {
  const QImage image(QString::fromStdString(file), "JPEG");
  return image.isNull() ? -1 : qGray(image.pixel(x, y));
}

class SharingSessionTest : public ::testing::Test {
 protected:
  SharingSessionTest() {
    test::TestDisplay();  // the application object, for the timer and the process
    settings_.Port = folder_.port();
    settings_.Speed = 100;
    SessionEvents events;
    events.StateChanged = [this](SharingState state) {
      events_.push_back("state " + std::to_string(state) + (session_->timer().active() ? " timer on" : ""));
    };
    events.TransitionDone = [this](SharingState state) { events_.push_back("done " + std::to_string(state)); };
    events.SharingFailed = [this](const std::string& message) { events_.push_back("failed: " + message); };
    events.SharingEnded = [this](const std::string& message) { events_.push_back("ended: " + message); };
    events.Ticked = [this](std::int32_t elapsed) {
      ++ticks_;
      last_elapsed_ = elapsed;
      tick_times_.push_back(std::chrono::steady_clock::now());
    };
    events.PageServerFailed = [this](const std::string& why) { events_.push_back("failed: " + why); };
    events.FrameWriteWarning = [this](const std::string& reason) {
      events_.push_back(reason.empty() ? "warning cleared"
                                       : "frames fail after " + std::to_string(ticks_ - ticks_at_mark_) +
                                             " ticks: " + reason);
    };
    session_ = std::make_unique<SharingSession>(
        loop_, folder_.dir() + "/", SessionInputs{[this] { return settings_; }, [this] { return options_; }},
        sources_.Factory(), std::move(events));
    capture::MakeStopImage(FrameFile());
  }
  ~SharingSessionTest() override {
    session_.reset();
    KillTask(folder_ / "mirvoconsole");  // this folder's page server only
  }

  std::string FrameFile() const { return folder_.web("desktop.jpg"); }
  bool ServerAnswers() const {
    return QtWaitUntil([&] { return test::PortAnswers(folder_.port()); });
  }
  bool ServerGone() const {
    return QtWaitUntil([&] { return !test::PortAnswers(folder_.port()); });
  }
  std::vector<pid_t> PageServers() const { return test::ProcessesOfExecutable(folder_ / "mirvoconsole"); }
  bool Failed() const {
    return std::any_of(events_.begin(), events_.end(),
                       [](const std::string& event) { return event.starts_with("failed"); });
  }
  bool TicksArrive(int count) {
    const int until = ticks_ + count;
    return QtWaitUntil([&] { return ticks_ >= until; });
  }
  // The last tick reported the whole seconds since the session's start time,
  // which it took between `before` and `after`. The tick read its clock after
  // the tick before it was handled and before it was handled itself, so the
  // report lies within these bounds however busy the machine is (both 0 on a
  // quiet one).
  void ExpectSecondsSince(std::chrono::steady_clock::time_point before, std::chrono::steady_clock::time_point after) {
    ASSERT_GE(tick_times_.size(), 2u);
    const auto shortest = std::max(tick_times_[tick_times_.size() - 2] - after, std::chrono::steady_clock::duration{});
    const auto longest = tick_times_.back() - before;
    EXPECT_GE(last_elapsed_, ElapsedSeconds(shortest));
    EXPECT_LE(last_elapsed_, ElapsedSeconds(longest));
  }

  test::AppFolder folder_{{"mirvoconsole"}};  // with the memo, so the page server starts
  AppSettings settings_;
  CaptureOptions options_;
  test::FakeSources sources_;
  std::vector<std::shared_ptr<test::SourceLog>>& logs_ = sources_.logs;
  std::vector<std::string> events_;
  int ticks_ = 0;
  int ticks_at_mark_ = 0;  // ticks_ when the test marked a moment
  std::int32_t last_elapsed_ = -1;
  std::vector<std::chrono::steady_clock::time_point> tick_times_;  // when each tick was handled
  QObject context_;  // the timers' parent
  QtEventLoop loop_{&context_};
  std::unique_ptr<SharingSession> session_;
};

TEST_F(SharingSessionTest, StartsInStopWithTheTimerOffAndNoSource) {
  EXPECT_EQ(session_->state(), kStop);
  EXPECT_FALSE(session_->timer().active());
  EXPECT_NE(context_.findChild<QTimer*>(QStringLiteral("Timer1")), nullptr) << "the capture timer by its name";
  EXPECT_EQ(session_->source(), nullptr);
  EXPECT_EQ(sources_.made, 0);
}

TEST_F(SharingSessionTest, StartWritesTheSettingsRunsTheTimerAtSpeedAndLaunchesThePageServer) {
  settings_.Title = "Lesson 7";
  session_->Start();
  EXPECT_EQ(session_->state(), kStart);
  EXPECT_EQ(events_, (std::vector<std::string>{"state 1 timer on", "done 1"}));
  EXPECT_EQ(session_->timer().interval(), std::chrono::milliseconds(100));
  EXPECT_EQ(sources_.made, 1);
  EXPECT_EQ(sources_.speed, 100) << "the factory gets the settings just written";
  EXPECT_NE(session_->source(), nullptr);
  const AppSettings written = ReadAppSettings(IniFile(folder_ / kSettingsFileName));
  EXPECT_EQ(written.Port, folder_.port());
  EXPECT_EQ(written.Title, "Lesson 7");
  EXPECT_TRUE(ServerAnswers());
}

TEST_F(SharingSessionTest, EachTickCapturesWithTheOptionsOfThatMoment) {
  session_->Start();
  // The pointer square is black on white; the right half starts at x = 32.
  ASSERT_TRUE(QtWaitUntil([&] { return FrameGrey(FrameFile(), 44, 12) < 40; })) << "pointer drawn";
  EXPECT_GT(FrameGrey(FrameFile(), 50, 40), 215) << "the right half shown";

  options_ = {.show_mouse = false, .gray_scale = true, .half = false};
  EXPECT_TRUE(QtWaitUntil([&] {
    const QImage image(QString::fromStdString(FrameFile()), "JPEG");
    return image.format() == QImage::Format_Grayscale8 && qGray(image.pixel(44, 12)) > 215;
  })) << "grey, without the pointer";

  options_ = {.show_mouse = true, .gray_scale = false, .half = true};
  EXPECT_TRUE(QtWaitUntil([&] {
    const QImage image(QString::fromStdString(FrameFile()), "JPEG");
    return image.format() != QImage::Format_Grayscale8 && qGray(image.pixel(50, 40)) < 40 &&
           qGray(image.pixel(10, 40)) > 215;
  })) << "colour, the right half black";
  EXPECT_GT(logs_[0]->pointer_reads, 0);
}

TEST_F(SharingSessionTest, TicksReportTheSecondsSinceTheLastStart) {
  const auto before = std::chrono::steady_clock::now();
  session_->Start();
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(TicksArrive(2));
  ExpectSecondsSince(before, after);
}

TEST_F(SharingSessionTest, PauseKeepsTheSourceAndTheServerAndStartResumesWithIt) {
  session_->Start();
  ASSERT_TRUE(ServerAnswers());
  ASSERT_TRUE(TicksArrive(1));
  events_.clear();
  session_->Pause();
  EXPECT_EQ(session_->state(), kPause);
  EXPECT_EQ(events_, (std::vector<std::string>{"state 2", "done 2"}));
  EXPECT_FALSE(session_->timer().active());
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_TRUE(logs_[0]->alive);
  EXPECT_EQ(logs_[0]->releases, 1) << "its resources wait for the next grab";
  const int grabs = logs_[0]->grabs;
  QTest::qWait(300);
  EXPECT_EQ(logs_[0]->grabs, grabs) << "no capture while paused";
  EXPECT_TRUE(test::PortAnswers(folder_.port())) << "the page server serves on";

  settings_.Speed = 300;
  session_->Start();
  EXPECT_EQ(sources_.made, 1) << "the paused source is taken up again";
  EXPECT_EQ(session_->timer().interval(), std::chrono::milliseconds(300)) << "a Speed changed in the pause reaches the timer";
  EXPECT_TRUE(QtWaitUntil([&] { return logs_[0]->grabs > grabs; }));
}

TEST_F(SharingSessionTest, StopLetsTheSourceGoAndEndsThePageServer) {
  session_->Start();
  ASSERT_TRUE(ServerAnswers());
  ASSERT_TRUE(TicksArrive(1));
  const std::string last_frame = test::ReadFile(FrameFile());
  events_.clear();
  session_->Stop();
  EXPECT_EQ(session_->state(), kStop);
  EXPECT_EQ(events_, (std::vector<std::string>{"state 0", "done 0"}));
  EXPECT_FALSE(session_->timer().active());
  EXPECT_FALSE(logs_[0]->alive);
  EXPECT_EQ(session_->source(), nullptr);
  EXPECT_TRUE(ServerGone());
  EXPECT_EQ(test::ReadFile(FrameFile()), last_frame) << "the last frame stays";

  session_->Start();
  EXPECT_EQ(sources_.made, 2) << "a Start out of Stop takes a new source";
  EXPECT_TRUE(logs_[1]->alive);
}

TEST_F(SharingSessionTest, AStillScreenIsWrittenOnceAfterEveryStartAndThenNotAgain) {
  // A source that says the screen never changed, not even before its first
  // grab: only the session's own rule can have the frame written.
  sources_.tell_changes = true;
  const auto frame_written = [&](const std::optional<capture::FileIdentity>& before) {
    return QtWaitUntil([&] { return capture::IdentifyFile(FrameFile()) != before; });
  };
  std::optional<capture::FileIdentity> file = capture::IdentifyFile(FrameFile());  // the stop image
  session_->Start();
  ASSERT_TRUE(frame_written(file)) << "the first tick after Start";
  EXPECT_GT(FrameGrey(FrameFile(), 10, 40), 215) << "the white screen, not the grey stop image";
  file = capture::IdentifyFile(FrameFile());
  int grabs = logs_[0]->grabs;
  ASSERT_TRUE(TicksArrive(3));
  EXPECT_EQ(capture::IdentifyFile(FrameFile()), file) << "a still screen is not written again";
  EXPECT_EQ(logs_[0]->grabs, grabs) << "nor grabbed";

  session_->Pause();
  session_->Start();
  ASSERT_TRUE(frame_written(file)) << "the first tick after Pause and Start";
  file = capture::IdentifyFile(FrameFile());

  session_->Stop();
  session_->Start();
  ASSERT_EQ(logs_.size(), 2u);
  ASSERT_TRUE(frame_written(file)) << "the first tick after Stop and Start";
  file = capture::IdentifyFile(FrameFile());
  grabs = logs_[1]->grabs;
  ASSERT_TRUE(TicksArrive(3));
  EXPECT_EQ(capture::IdentifyFile(FrameFile()), file);
  EXPECT_EQ(logs_[1]->grabs, grabs);
}

// The frame signal's words: identity, length, checksum, beat ("-" for the
// first three when it names no frame); empty when there is no signal.
std::vector<std::string> SignalWords(const std::string& file) {
  if (!fs::exists(file)) return {};
  std::vector<std::string> words;
  std::istringstream line(test::ReadFile(file));
  for (std::string word; line >> word;) words.push_back(word);
  if (words.size() != 5 || words[0] != "pelvar-frame/1") ADD_FAILURE() << "not a signal: " << test::ReadFile(file);
  words.erase(words.begin());
  return words;
}

// The identity the signal gives the frame file's bytes; empty when it names
// no frame or another one.
std::string NamedFrame(const std::string& signal, const std::string& frame_file) {
  const std::vector<std::string> words = SignalWords(signal);
  if (words.size() != 4 || words[0] == "-") return {};
  const std::string frame = test::ReadFile(frame_file);
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x",
                capture::Crc32({reinterpret_cast<const unsigned char*>(frame.data()), frame.size()}));
  return words[1] == std::to_string(frame.size()) && words[2] == crc ? words[0] : std::string();
}

TEST_F(SharingSessionTest, EveryFrameOfAnOptionSwitchedIsNamedWithAnIdentityOfItsOwn) {
  const std::string signal = folder_.web("frame.txt");
  std::set<std::string> identities;
  const auto named = [&] {
    const std::string identity = NamedFrame(signal, FrameFile());
    return !identity.empty() && identities.insert(identity).second;
  };
  session_->Start();
  ASSERT_TRUE(QtWaitUntil(named)) << "the first frame";
  options_ = {.show_mouse = false, .gray_scale = true, .half = false};
  ASSERT_TRUE(QtWaitUntil(named)) << "grey, without the pointer";
  options_ = {.show_mouse = true, .gray_scale = false, .half = true};
  ASSERT_TRUE(QtWaitUntil(named)) << "colour, the right half black";
  options_ = {.show_mouse = true, .gray_scale = false, .half = false};
  ASSERT_TRUE(QtWaitUntil(named)) << "the whole screen again";
}

TEST_F(SharingSessionTest, TheFrameSignalNamesTheFrameBeatsWhileSharingAndIsWithdrawnAtStopAndExit) {
  const std::string signal = folder_.web("frame.txt");
  const auto names_the_frame = [&] { return !NamedFrame(signal, FrameFile()).empty(); };
  const auto beat = [&] {
    const std::vector<std::string> words = SignalWords(signal);
    return words.size() == 4 ? std::stoull(words[3]) : 0ull;
  };
  const auto names_none = [&] {
    const std::vector<std::string> words = SignalWords(signal);
    return words.size() == 4 && words[0] == "-" && words[1] == "-" && words[2] == "-";
  };

  session_->Start();
  EXPECT_TRUE(session_->signal_beat().active());
  ASSERT_TRUE(QtWaitUntil(names_the_frame)) << "the first frame named";
  const std::string identity = SignalWords(signal)[0];

  session_->Pause();
  EXPECT_TRUE(session_->signal_beat().active()) << "it beats through Pause";
  const auto paused_at = beat();
  ASSERT_TRUE(QtWaitUntil([&] { return beat() > paused_at; }));
  EXPECT_EQ(SignalWords(signal)[0], identity) << "the frame of the Pause";
  EXPECT_TRUE(names_the_frame());

  // Someone writes the frame file during the Pause: no longer the app's frame.
  ReplaceFile(FrameFile(), "a picture from elsewhere", Durability::kWritten);
  ASSERT_TRUE(QtWaitUntil(names_none)) << "named no more at the next beat";

  session_->Start();
  ASSERT_TRUE(QtWaitUntil(names_the_frame)) << "named again once the app wrote the frame";
  session_->Stop();
  EXPECT_FALSE(session_->signal_beat().active());
  EXPECT_TRUE(names_none()) << "withdrawn at Stop";

  session_->Start();
  ASSERT_TRUE(QtWaitUntil(names_the_frame));
  session_->Exit();
  EXPECT_FALSE(session_->signal_beat().active());
  EXPECT_TRUE(names_none()) << "withdrawn before the stop image";
  test::TempDir dir;
  capture::MakeStopImage(dir / "stop.jpg");
  EXPECT_EQ(test::ReadFile(FrameFile()), test::ReadFile(dir / "stop.jpg"));
}

TEST_F(SharingSessionTest, AFailedSettingsWriteEndsStartBeforeEverythingElse) {
  fs::create_directory(folder_ / kSettingsFileName);  // in the way of the file
  EXPECT_THROW(session_->Start(), std::runtime_error);
  EXPECT_EQ(session_->state(), kStop);
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(session_->timer().active());
  EXPECT_EQ(sources_.made, 0);
}

TEST_F(SharingSessionTest, AFactoryThatFailsEndsStartBeforeTheTimer) {
  sources_.fail = true;
  EXPECT_THROW(session_->Start(), std::runtime_error);
  EXPECT_EQ(session_->state(), kStop);
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(session_->timer().active());
  EXPECT_TRUE(fs::exists(folder_ / kSettingsFileName)) << "the settings come first";
}

TEST_F(SharingSessionTest, AFailedCaptureLosesTheFrameOnly) {
  session_->Start();
  logs_[0]->fail = true;
  const std::string stop_image = test::ReadFile(FrameFile());
  ASSERT_TRUE(TicksArrive(3)) << "the ticks go on";
  EXPECT_GE(logs_[0]->grabs, 3);
  EXPECT_EQ(test::ReadFile(FrameFile()), stop_image);
  EXPECT_EQ(session_->state(), kStart);
}

TEST_F(SharingSessionTest, ExitEndsEverythingLeavesTheStopImageAndReportsNothing) {
  session_->Start();
  ASSERT_TRUE(ServerAnswers());
  ASSERT_TRUE(TicksArrive(1));
  events_.clear();
  session_->Exit();
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(session_->timer().active());
  EXPECT_FALSE(logs_[0]->alive);
  EXPECT_TRUE(ServerGone());
  test::TempDir dir;
  capture::MakeStopImage(dir / "stop.jpg");
  EXPECT_EQ(test::ReadFile(FrameFile()), test::ReadFile(dir / "stop.jpg"));
}

TEST_F(SharingSessionTest, ExitWithTheWebFolderGoneStillEndsEverythingThenThrows) {
  session_->Start();
  ASSERT_TRUE(ServerAnswers());
  fs::remove_all(folder_ / "web");
  EXPECT_THROW(session_->Exit(), std::runtime_error);
  EXPECT_FALSE(session_->timer().active());
  EXPECT_TRUE(ServerGone());
}

// The page server cannot listen (another program holds the port): sharing
// goes back to Stop, and the server's own message is reported.
TEST_F(SharingSessionTest, APageServerThatCannotListenEndsSharingWithItsMessage) {
  const UniqueFd holder = test::HoldPort(folder_.port());
  ASSERT_TRUE(holder);
  session_->Start();
  ASSERT_TRUE(QtWaitUntil([&] { return Failed(); }));
  EXPECT_EQ(events_, (std::vector<std::string>{"state 1 timer on", "done 1", "state 0", "done 0",
                                               "failed: The page server has ended: Binding of socket failed: " +
                                                   std::to_string(folder_.port())}));
  EXPECT_EQ(session_->state(), kStop);
  EXPECT_FALSE(session_->timer().active());
  EXPECT_FALSE(logs_[0]->alive) << "the source is let go, as at Stop";
  EXPECT_TRUE(PageServers().empty());
}

// The page server ends while sharing runs or pauses: the same.
TEST_F(SharingSessionTest, APageServerThatEndsEndsSharing) {
  struct Case {
    const char* what;
    bool pause;
    int signal_number;
    std::string report;
  };
  const Case cases[] = {
      {"killed", false, SIGKILL, "failed: The page server was ended by signal 9 (Killed)."},
      // SIGTERM ends it with 0: after it has served, no start-up reason is named.
      {"ended in a pause", true, SIGTERM,
       "failed: The page server has ended unexpectedly while sharing, without a message (exit code 0)."},
      {"ended while sharing", false, SIGTERM,
       "failed: The page server has ended unexpectedly while sharing, without a message (exit code 0)."},
  };
  for (const auto& c : cases) {
    session_->Start();
    ASSERT_TRUE(ServerAnswers()) << c.what;
    // The session has seen it listen: from then on it counts as serving.
    ASSERT_TRUE(QtWaitUntil([&] { return session_->page_server().listening(); })) << c.what;
    if (c.pause) session_->Pause();
    const auto servers = PageServers();
    ASSERT_EQ(servers.size(), 1u) << c.what;
    events_.clear();
    ::kill(servers[0], c.signal_number);
    ASSERT_TRUE(QtWaitUntil([&] { return Failed(); })) << c.what;
    EXPECT_EQ(events_, (std::vector<std::string>{"state 0", "done 0", c.report})) << c.what;
    EXPECT_EQ(session_->source(), nullptr) << c.what;
  }
}

// Start out of Pause finds its page server serving and launches no second
// copy (one would end at once at the single-instance lock); nothing is
// reported. Stop ends the server without a report either.
TEST_F(SharingSessionTest, StartOutOfPauseKeepsTheServingServerAndStopEndsItQuietly) {
  session_->Start();
  ASSERT_TRUE(ServerAnswers());
  const auto servers = PageServers();
  ASSERT_EQ(servers.size(), 1u);
  session_->Pause();
  session_->Start();
  ASSERT_TRUE(TicksArrive(3));
  EXPECT_EQ(PageServers(), servers);
  session_->Stop();
  EXPECT_TRUE(PageServers().empty()) << "gone when Stop returns";
  session_->Start();  // a new run, long enough for a late report of the old server to arrive
  ASSERT_TRUE(ServerAnswers());
  ASSERT_TRUE(TicksArrive(3));
  EXPECT_FALSE(Failed());
  EXPECT_NE(PageServers(), servers);
}

// Frames that cannot be written: from the third tick in a row that loses its
// frame to writing, the session warns, once; the first frame written again
// clears the warning; the ticks go on all the while.
TEST_F(SharingSessionTest, FramesThatCannotBeWrittenAreReportedAfterAFewTicksUntilWrittenAgain) {
  session_->Start();
  // Serving first: a page server still starting when the frame file turns
  // into a folder finds a web file missing and ends (on a slow machine, or
  // under ThreadSanitizer).
  ASSERT_TRUE(ServerAnswers());
  ASSERT_TRUE(TicksArrive(1));
  events_.clear();
  fs::remove(FrameFile());
  fs::create_directory(FrameFile());  // in the way of every frame
  ticks_at_mark_ = ticks_;
  ASSERT_TRUE(QtWaitUntil([&] { return !events_.empty(); }));
  ASSERT_TRUE(TicksArrive(3)) << ::testing::PrintToString(events_);
  const std::string reason = "Unable to create file \"" + FrameFile() + "\": Is a directory";
  EXPECT_EQ(events_, (std::vector<std::string>{"frames fail after 2 ticks: " + reason}))
      << "during the third failed tick, before it reports";
  fs::remove(FrameFile());
  ASSERT_TRUE(QtWaitUntil([&] { return events_.size() == 2; }));
  EXPECT_EQ(events_[1], "warning cleared");
  EXPECT_TRUE(test::IsRegularFile(FrameFile()));
  EXPECT_EQ(session_->state(), kStart);

  // A transition ends the run of ticks and the warning with it.
  fs::remove(FrameFile());
  fs::create_directory(FrameFile());
  ASSERT_TRUE(QtWaitUntil([&] { return events_.size() == 3; }));
  session_->Pause();
  EXPECT_EQ(std::vector<std::string>(events_.begin() + 3, events_.end()),
            (std::vector<std::string>{"warning cleared", "state 2", "done 2"}));
}

// Grabs that fail are not frames that cannot be written: a screen that is not
// there yet (a desktop still asking for consent) warns of nothing.
TEST_F(SharingSessionTest, FailedGrabsAreNoWriteWarning) {
  session_->Start();
  logs_[0]->fail = true;
  ASSERT_TRUE(TicksArrive(6));
  EXPECT_EQ(events_, (std::vector<std::string>{"state 1 timer on", "done 1"}));
}

// --- A source that asks the desktop for the screen first.

TEST_F(SharingSessionTest, AStartThatAsksWaitsWithThePageServerRunningAndNoFrameThenStartsAtTheConsent) {
  sources_.first_state = capture::SourceState::kAsking;
  const std::string stop_image = test::ReadFile(FrameFile());
  session_->Start();
  EXPECT_EQ(session_->state(), kWaiting);
  EXPECT_EQ(events_, (std::vector<std::string>{"state 3", "done 3"})) << "the timer stays off while asking";
  EXPECT_TRUE(ServerAnswers()) << "viewers reach the page already";
  QTest::qWait(300);
  EXPECT_EQ(ticks_, 0);
  EXPECT_EQ(logs_[0]->grabs, 0);
  EXPECT_EQ(test::ReadFile(FrameFile()), stop_image) << "viewers keep the stop image";

  events_.clear();
  const auto before_consent = std::chrono::steady_clock::now();
  logs_[0]->Answer(capture::SourceState::kSharing);
  ASSERT_TRUE(QtWaitUntil([&] { return session_->state() == kStart; }));
  const auto after_consent = std::chrono::steady_clock::now();
  EXPECT_EQ(events_, (std::vector<std::string>{"state 1 timer on", "done 1"}));
  EXPECT_EQ(session_->timer().interval(), std::chrono::milliseconds(100));
  ASSERT_TRUE(TicksArrive(2));
  ExpectSecondsSince(before_consent, after_consent);  // the time counts from the consent
  EXPECT_NE(test::ReadFile(FrameFile()), stop_image);

  // Pause keeps the source and its consent: Start goes on without asking.
  session_->Pause();
  events_.clear();
  session_->Start();
  EXPECT_EQ(sources_.made, 1);
  EXPECT_EQ(events_, (std::vector<std::string>{"state 1 timer on", "done 1"}));
}

// The desktop's first picture is written when it comes, not an interval later
// (here 10 min, so no tick of the timer can have written it); once per Start.
TEST_F(SharingSessionTest, TheFirstPictureAfterTheConsentIsWrittenAtOnce) {
  settings_.Speed = 600000;
  sources_.first_state = capture::SourceState::kAsking;
  const std::string stop_image = test::ReadFile(FrameFile());
  session_->Start();
  logs_[0]->Answer(capture::SourceState::kSharing);
  ASSERT_TRUE(QtWaitUntil([&] { return session_->state() == kStart; }));
  EXPECT_EQ(logs_[0]->grabs, 0) << "no picture yet, no grab";
  logs_[0]->FirstPicture();
  ASSERT_TRUE(QtWaitUntil([&] { return ticks_ == 1; }));
  EXPECT_EQ(logs_[0]->grabs, 1);
  EXPECT_NE(test::ReadFile(FrameFile()), stop_image);
  logs_[0]->FirstPicture();  // news of it again changes nothing
  QTest::qWait(200);
  EXPECT_EQ(ticks_, 1);
}

// Each way the screen cannot be had, from the desktop's thread: Stop as the
// Stop button does it (no page server left), and one message in place of the
// Stop transition.
TEST_F(SharingSessionTest, NoConsentGoesBackToStopWithItsMessage) {
  struct Case {
    capture::SourceState answer;
    std::string reason;
    std::string event;
  };
  const Case cases[] = {
      {capture::SourceState::kRefused, "",
       "failed: The screen is not shared: the permission to share it was not given (the desktop's question was "
       "declined or closed). Press Start to be asked again."},
      {capture::SourceState::kFailed, "There is no desktop portal on the session bus: install xdg-desktop-portal.",
       "failed: The screen cannot be shared. There is no desktop portal on the session bus: install "
       "xdg-desktop-portal."},
  };
  sources_.first_state = capture::SourceState::kAsking;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    session_->Start();
    ASSERT_TRUE(ServerAnswers());
    events_.clear();
    logs_.back()->Answer(c.answer, c.reason);
    ASSERT_TRUE(QtWaitUntil([&] { return session_->state() == kStop; }));
    EXPECT_EQ(events_, (std::vector<std::string>{"state 0", c.event}));
    EXPECT_FALSE(logs_.back()->alive) << "the source is let go";
    EXPECT_FALSE(session_->timer().active());
    EXPECT_TRUE(ServerGone()) << "nothing is left running";
  }
}

TEST_F(SharingSessionTest, ASourceThatFailedBeforeItWasAskedStopsTheStartItself) {
  sources_.first_state = capture::SourceState::kFailed;
  sources_.first_reason = "PipeWire is not running.";
  session_->Start();
  EXPECT_EQ(session_->state(), kStop);
  EXPECT_EQ(events_, (std::vector<std::string>{"state 3", "done 3", "state 0",
                                               "failed: The screen cannot be shared. PipeWire is not running."}));
  EXPECT_TRUE(ServerGone());
}

TEST_F(SharingSessionTest, TheDesktopEndingTheSharingStopsItAsStopDoes) {
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "in Pause" : "in Start");
    sources_.first_state = capture::SourceState::kAsking;
    session_->Start();
    logs_.back()->Answer(capture::SourceState::kSharing);
    ASSERT_TRUE(QtWaitUntil([&] { return session_->state() == kStart; }));
    ASSERT_TRUE(ServerAnswers());
    ASSERT_TRUE(TicksArrive(1));
    if (paused) session_->Pause();
    const std::string last_frame = test::ReadFile(FrameFile());
    events_.clear();
    logs_.back()->Answer(capture::SourceState::kEnded, "The desktop ended the screen sharing");
    ASSERT_TRUE(QtWaitUntil([&] { return session_->state() == kStop; }));
    EXPECT_EQ(events_, (std::vector<std::string>{"state 0", "ended: Stop. The desktop ended the screen sharing."}));
    EXPECT_FALSE(logs_.back()->alive);
    EXPECT_FALSE(session_->timer().active());
    EXPECT_TRUE(ServerGone());
    EXPECT_EQ(test::ReadFile(FrameFile()), last_frame) << "the last frame stays, as at Stop";
  }
}

TEST_F(SharingSessionTest, StopWhileAskingLetsTheQuestionGoAndItsLateNewsChangeNothing) {
  sources_.first_state = capture::SourceState::kAsking;
  session_->Start();
  ASSERT_TRUE(ServerAnswers());
  // The consent comes on the desktop's thread while the window thread is
  // busy stopping: its news is still queued when the source goes.
  logs_[0]->Answer(capture::SourceState::kSharing);
  events_.clear();
  session_->Stop();
  EXPECT_EQ(events_, (std::vector<std::string>{"state 0", "done 0"}));
  EXPECT_FALSE(logs_[0]->alive);
  EXPECT_TRUE(ServerGone());
  QTest::qWait(200);  // the queued news is delivered now
  EXPECT_EQ(session_->state(), kStop);
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_FALSE(session_->timer().active());
}

}  // namespace
}  // namespace pelvar::app
