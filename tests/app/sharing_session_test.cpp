// The sharing session on its own, with a fake screen source: the steps of
// each transition and their order, the source's lifetime, the ticks, and the
// page server it starts and ends.

#include "app/sharing_session.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/capture/capture.h"
#include "app/capture/frame.h"
#include "app/kill_task.h"
#include "common/settings.h"
#include "common/settings_keys.h"
#include "tests/app/qt_screen.h"
#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

namespace fs = std::filesystem;
using test::QtWaitUntil;

// What a fake source went through; the test keeps it when the session lets
// the source go.
struct SourceLog {
  bool alive = true;
  int grabs = 0;
  int pointer_reads = 0;
  int releases = 0;
  bool fail = false;  // every grab throws
  // Whether the source says if the screen changed since its last grab (as
  // X11 with DAMAGE does); this fake screen never changes.
  bool tells_changes = false;
};

// A 64 x 48 white screen with a black pointer square at (40, 8).
class FakeSource : public capture::CaptureSource {
 public:
  explicit FakeSource(std::shared_ptr<SourceLog> log) : log_(std::move(log)), frame_(64, 48, 255) {}
  ~FakeSource() override { log_->alive = false; }
  capture::ScreenChange ChangeSinceLastGrab() override {
    return log_->tells_changes ? capture::ScreenChange::kUnchanged : capture::ScreenChange::kUnknown;
  }
  capture::GrabbedFrame Grab() override {
    ++log_->grabs;
    if (log_->fail) throw std::runtime_error("the fake screen is gone");
    frame_ = capture::Frame(64, 48, 255);
    return {frame_.View(), {0, 0}};
  }
  std::optional<capture::Pointer> ReadPointer() override {
    ++log_->pointer_reads;
    return capture::Pointer{{40, 8}, {8, 8, 0, 0, std::vector<std::uint32_t>(64, 0xFF000000u)}};
  }
  void ReleaseUntilNextGrab() noexcept override { ++log_->releases; }

 private:
  std::shared_ptr<SourceLog> log_;
  capture::Frame frame_;
};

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
    session_ = std::make_unique<SharingSession>(
        folder_.dir() + "/", SessionInputs{[this] { return settings_; }, [this] { return options_; }},
        [this](const AppSettings& settings) -> std::unique_ptr<capture::CaptureSource> {
          ++sources_made_;
          factory_speed_ = settings.Speed;
          if (factory_fails_) throw std::runtime_error("no source today");
          logs_.push_back(std::make_shared<SourceLog>());
          logs_.back()->tells_changes = sources_tell_changes_;
          return std::make_unique<FakeSource>(logs_.back());
        });
    QObject::connect(session_.get(), &SharingSession::StateChanged, [this](SharingState state) {
      events_.push_back("state " + std::to_string(state) + (session_->timer().isActive() ? " timer on" : ""));
    });
    QObject::connect(session_.get(), &SharingSession::TransitionDone,
                     [this](SharingState state) { events_.push_back("done " + std::to_string(state)); });
    QObject::connect(session_.get(), &SharingSession::Ticked, [this](std::int32_t elapsed) {
      ++ticks_;
      last_elapsed_ = elapsed;
    });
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
  bool TicksArrive(int count) {
    const int until = ticks_ + count;
    return QtWaitUntil([&] { return ticks_ >= until; });
  }

  test::AppFolder folder_{{"mirvoconsole"}};  // with the memo, so the page server starts
  AppSettings settings_;
  CaptureOptions options_;
  bool factory_fails_ = false;
  bool sources_tell_changes_ = false;
  int sources_made_ = 0;
  std::int32_t factory_speed_ = 0;  // the Speed the factory was given
  std::vector<std::shared_ptr<SourceLog>> logs_;
  std::vector<std::string> events_;
  int ticks_ = 0;
  std::int32_t last_elapsed_ = -1;
  std::unique_ptr<SharingSession> session_;
};

TEST_F(SharingSessionTest, StartsInStopWithTheTimerOffAndNoSource) {
  EXPECT_EQ(session_->state(), kStop);
  EXPECT_FALSE(session_->timer().isActive());
  EXPECT_EQ(session_->timer().objectName(), "Timer1");
  EXPECT_EQ(session_->source(), nullptr);
  EXPECT_EQ(sources_made_, 0);
}

TEST_F(SharingSessionTest, StartWritesTheSettingsRunsTheTimerAtSpeedAndLaunchesThePageServer) {
  settings_.Title = "Lesson 7";
  session_->Start();
  EXPECT_EQ(session_->state(), kStart);
  EXPECT_EQ(events_, (std::vector<std::string>{"state 1 timer on", "done 1"}));
  EXPECT_EQ(session_->timer().interval(), 100);
  EXPECT_EQ(sources_made_, 1);
  EXPECT_EQ(factory_speed_, 100) << "the factory gets the settings just written";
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
  session_->Start();
  ASSERT_TRUE(TicksArrive(2));
  EXPECT_EQ(last_elapsed_, 0) << "at Speed 100 the first second shows 0";
}

TEST_F(SharingSessionTest, PauseKeepsTheSourceAndTheServerAndStartResumesWithIt) {
  session_->Start();
  ASSERT_TRUE(ServerAnswers());
  ASSERT_TRUE(TicksArrive(1));
  events_.clear();
  session_->Pause();
  EXPECT_EQ(session_->state(), kPause);
  EXPECT_EQ(events_, (std::vector<std::string>{"state 2", "done 2"}));
  EXPECT_FALSE(session_->timer().isActive());
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_TRUE(logs_[0]->alive);
  EXPECT_EQ(logs_[0]->releases, 1) << "its resources wait for the next grab";
  const int grabs = logs_[0]->grabs;
  QTest::qWait(300);
  EXPECT_EQ(logs_[0]->grabs, grabs) << "no capture while paused";
  EXPECT_TRUE(test::PortAnswers(folder_.port())) << "the page server serves on";

  settings_.Speed = 300;
  session_->Start();
  EXPECT_EQ(sources_made_, 1) << "the paused source is taken up again";
  EXPECT_EQ(session_->timer().interval(), 300) << "a Speed changed in the pause reaches the timer";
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
  EXPECT_FALSE(session_->timer().isActive());
  EXPECT_FALSE(logs_[0]->alive);
  EXPECT_EQ(session_->source(), nullptr);
  EXPECT_TRUE(ServerGone());
  EXPECT_EQ(test::ReadFile(FrameFile()), last_frame) << "the last frame stays";

  session_->Start();
  EXPECT_EQ(sources_made_, 2) << "a Start out of Stop takes a new source";
  EXPECT_TRUE(logs_[1]->alive);
}

TEST_F(SharingSessionTest, AStillScreenIsWrittenOnceAfterEveryStartAndThenNotAgain) {
  // A source that says the screen never changed, not even before its first
  // grab: only the session's own rule can have the frame written.
  sources_tell_changes_ = true;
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

TEST_F(SharingSessionTest, AFailedSettingsWriteEndsStartBeforeEverythingElse) {
  fs::create_directory(folder_ / kSettingsFileName);  // in the way of the file
  EXPECT_THROW(session_->Start(), std::runtime_error);
  EXPECT_EQ(session_->state(), kStop);
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(session_->timer().isActive());
  EXPECT_EQ(sources_made_, 0);
}

TEST_F(SharingSessionTest, AFactoryThatFailsEndsStartBeforeTheTimer) {
  factory_fails_ = true;
  EXPECT_THROW(session_->Start(), std::runtime_error);
  EXPECT_EQ(session_->state(), kStop);
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(session_->timer().isActive());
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
  EXPECT_FALSE(session_->timer().isActive());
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
  EXPECT_FALSE(session_->timer().isActive());
  EXPECT_TRUE(ServerGone());
}

}  // namespace
}  // namespace pelvar::app
