// Capture ticks on a still screen, against real Xvfb servers with DAMAGE and
// without it (where the source compares the pixels of its grabs): the frame
// file is written when something changed and only then, and it always holds
// what a fresh capture would write.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/capture.h"
#include "app/capture/x11/xcb_display.h"
#include "tests/capture/jpeg_probe.h"
#include "tests/capture/x_screen.h"
#include "tests/support/test_support.h"

namespace pelvar::capture {
namespace {

namespace fs = std::filesystem;

// Name becomes the test-name suffix. extra_args go to Xvfb, and tells_changes is what TellsChanges
// must report on that server.
struct ServerCase {
  const char* name;
  std::vector<std::string> extra_args;
  bool tells_changes;
};

class StillCaptureTest : public ::testing::TestWithParam<ServerCase> {
 protected:
  // Every test starts from a plain background, with the pointer at (300,200). Sync makes sure both
  // have reached the server before the first tick.
  StillCaptureTest() : xvfb_(640, 480, 24, GetParam().extra_args), screen_(xvfb_.display()), display_(xvfb_.display()) {
    screen_.Fill(0, 0, 640, 480, {230, 230, 225});
    screen_.WarpPointer(300, 200);
    screen_.Sync();
  }

  // The one XcbDisplay fills both source arguments of the tick. rule_ carries what was written
  // from one tick to the next.
  TickResult Tick() { return CaptureTick(display_, display_, rule_, file(), settings_); }
  // What a fresh capture with the same settings writes, from a connection of
  // its own.
  std::string FreshCapture() {
    // A connection of its own shares no change tracking or grab history with display_, so its
    // picture depends only on the screen and the settings.
    XcbDisplay fresh(xvfb_.display());
    const std::string name = dir_ / "fresh.jpg";
    CaptureScreen(fresh, fresh, name, settings_.show_pointer, settings_.grey, settings_.half);
    return test::ReadFile(name);
  }
  // Draws a 30×30 square at (x,100) and waits until the server has drawn it.
  void Draw(int x, test::Rgb colour) {
    screen_.Fill(x, 100, 30, 30, colour);
    screen_.Sync();
  }
  std::string file() const { return dir_ / "desktop.jpg"; }

  test::TempDir dir_;
  test::Xvfb xvfb_;
  test::XScreen screen_;
  XcbDisplay display_;
  StillFrameRule rule_;
  // Field order is show_pointer, grey, half, as in the steps below; this starts with the pointer
  // shown, colour, full size.
  FrameSettings settings_{true, false, false};
};

TEST_P(StillCaptureTest, AStillScreenIsWrittenOnceAndThenNotUntilSomethingChanges) {
  ASSERT_EQ(display_.TellsChanges(), GetParam().tells_changes);
  EXPECT_EQ(Tick(), TickResult::kWritten) << "the first tick";
  // The identity taken after the first write is compared after the still ticks, to prove none of
  // them touched the file.
  const std::optional<FileIdentity> written = IdentifyFile(file());
  ASSERT_TRUE(written);
  for (int tick = 0; tick < 20; ++tick) ASSERT_EQ(Tick(), TickResult::kKept) << "still tick " << tick;
  EXPECT_EQ(IdentifyFile(file()), written) << "the file was not touched";
  EXPECT_EQ(test::ReadFile(file()), FreshCapture()) << "and holds what a capture writes now";

  Draw(40, {200, 30, 30});
  EXPECT_EQ(Tick(), TickResult::kWritten) << "drawn on the screen";
  EXPECT_EQ(Tick(), TickResult::kKept);
  EXPECT_EQ(test::ReadFile(file()), FreshCapture());

  screen_.WarpPointer(320, 210);
  screen_.Sync();
  EXPECT_EQ(Tick(), TickResult::kWritten) << "the pointer moved";
  EXPECT_EQ(Tick(), TickResult::kKept);
  EXPECT_EQ(test::ReadFile(file()), FreshCapture());
}

TEST_P(StillCaptureTest, AChangeAfterALongStillPeriodReachesTheNextTick) {
  EXPECT_EQ(Tick(), TickResult::kWritten);
  // 300 still ticks; a change after them must still be caught by the very next tick.
  for (int tick = 0; tick < 300; ++tick) ASSERT_EQ(Tick(), TickResult::kKept) << "still tick " << tick;
  Draw(100, {20, 60, 200});
  EXPECT_EQ(Tick(), TickResult::kWritten);
  const test::DecodedImage image = test::DecodeJpeg(test::ReadFile(file()));
  // The 20×20 area at (105,105) lies inside the square at (100,100) to (129,129). The tolerance of
  // 4 allows for JPEG loss.
  const std::vector<int> marker = image.Mean(105, 105, 20, 20);
  EXPECT_NEAR(marker[0], 20, 4);
  EXPECT_NEAR(marker[1], 60, 4);
  EXPECT_NEAR(marker[2], 200, 4);
  EXPECT_EQ(test::ReadFile(file()), FreshCapture());
}

TEST_P(StillCaptureTest, ThePointerCountsOnlyWhenShown) {
  settings_.show_pointer = false;
  EXPECT_EQ(Tick(), TickResult::kWritten);
  screen_.WarpPointer(100, 50);
  screen_.Sync();
  // With the pointer hidden, moving it changes nothing that would be written.
  EXPECT_EQ(Tick(), TickResult::kKept) << "a pointer that is not shown moved";
  EXPECT_EQ(test::ReadFile(file()), FreshCapture());
}

TEST_P(StillCaptureTest, GreyHalfAndPointerSettingsTakePart) {
  EXPECT_EQ(Tick(), TickResult::kWritten);
  // Each step flips one setting from the one before. Each must write once and then keep.
  const std::vector<std::pair<const char*, FrameSettings>> steps = {
      {"grey on", {true, true, false}},   {"half on", {true, true, true}},     {"pointer off", {false, true, true}},
      {"grey off", {false, false, true}}, {"half off", {false, false, false}}, {"pointer on", {true, false, false}},
  };
  for (const auto& [what, settings] : steps) {
    settings_ = settings;
    EXPECT_EQ(Tick(), TickResult::kWritten) << what;
    EXPECT_EQ(Tick(), TickResult::kKept) << what;
    EXPECT_EQ(test::ReadFile(file()), FreshCapture()) << what;
  }
}

TEST_P(StillCaptureTest, AFileWrittenByOthersOrDeletedIsWrittenAgain) {
  EXPECT_EQ(Tick(), TickResult::kWritten);
  const std::string frame = test::ReadFile(file());
  // The stop image replaces the frame, and the next tick writes the frame back, byte for byte the
  // same as before.
  MakeStopImage(file());  // as Stop and the end of the program do
  EXPECT_EQ(Tick(), TickResult::kWritten) << "after the stop image";
  EXPECT_EQ(test::ReadFile(file()), frame);
  fs::remove(file());
  EXPECT_EQ(Tick(), TickResult::kWritten) << "after the file was deleted";
  EXPECT_EQ(test::ReadFile(file()), frame);
  // Once rewritten, the file is again known and kept.
  EXPECT_EQ(Tick(), TickResult::kKept);
}

TEST_P(StillCaptureTest, AFailedWriteIsFollowedByAWrite) {
  const std::string folder = dir_ / "web";
  const std::string frame = folder + "/desktop.jpg";
  fs::create_directory(folder);
  // The frame sits in a subfolder, so renaming that folder makes the write fail.
  EXPECT_EQ(CaptureTick(display_, display_, rule_, frame, settings_), TickResult::kWritten);
  // The folder goes away for one tick, whose write fails, and comes back
  // with the very file of the last write in it.
  fs::rename(folder, folder + ".away");
  EXPECT_THROW(CaptureTick(display_, display_, rule_, frame, settings_), std::runtime_error);
  fs::rename(folder + ".away", folder);
  // The folder and the old file are back unchanged, yet the tick writes. A failed write must leave
  // the rule trusting no earlier file.
  EXPECT_EQ(CaptureTick(display_, display_, rule_, frame, settings_), TickResult::kWritten) << "after the failure";
  EXPECT_EQ(CaptureTick(display_, display_, rule_, frame, settings_), TickResult::kKept);
}

TEST_P(StillCaptureTest, AfterForgetTheNextTickWrites) {
  // What a Start does: its first tick always writes.
  EXPECT_EQ(Tick(), TickResult::kWritten);
  const std::optional<FileIdentity> first = IdentifyFile(file());
  rule_.Forget();
  EXPECT_EQ(Tick(), TickResult::kWritten);
  // The forced write replaces the file, so its identity differs from the first write's.
  EXPECT_NE(IdentifyFile(file()), first);
}

// Every test runs on both servers, with the case's name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Servers, StillCaptureTest,
                         ::testing::Values(ServerCase{"WithDamage", {}, true},
                                           ServerCase{"WithoutDamage", {"-extension", "DAMAGE"}, false}),
                         [](const ::testing::TestParamInfo<ServerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace pelvar::capture
