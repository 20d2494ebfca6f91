// The X source's connection: made at the first grab, kept between grabs, let
// go when sharing pauses and dropped when the display goes.
#include "app/capture/x11/x11_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/capture/capture.h"
#include "tests/capture/jpeg_probe.h"
#include "tests/capture/x_screen.h"
#include "tests/support/test_support.h"

namespace pelvar::capture {
namespace {

// Whether two colours lie within the few steps by which JPEG moves a flat area.
bool Near(const std::vector<int>& actual, const std::vector<int>& expected) {
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::abs(actual[i] - expected[i]) > 3) return false;
  }
  return true;
}

class X11SourceTest : public ::testing::Test {
 protected:
  // The mean colour of a capture of the whole 320 x 240 screen.
  std::vector<int> CapturedColour(X11Source& source) {
    CaptureScreen(source, dir_ / "desktop.jpg", false, false, false);
    return test::DecodeJpeg(test::ReadFile(dir_ / "desktop.jpg")).Mean(0, 0, 320, 240);
  }
  void FillScreen(test::Rgb colour) {
    screen_.Fill(0, 0, 320, 240, colour);
    screen_.Sync();
  }

  test::TempDir dir_;
  std::optional<test::Xvfb> xvfb_{std::in_place, 320, 240};
  test::XScreen screen_{xvfb_->display()};
};

TEST_F(X11SourceTest, ConnectsAtTheFirstGrabAndKeepsTheConnection) {
  X11Source source(xvfb_->display());
  EXPECT_FALSE(source.HoldsConnection());
  FillScreen({255, 0, 0});
  EXPECT_TRUE(Near(CapturedColour(source), {255, 0, 0}));
  EXPECT_TRUE(source.HoldsConnection());
  FillScreen({0, 0, 255});
  EXPECT_TRUE(Near(CapturedColour(source), {0, 0, 255}));
  EXPECT_TRUE(source.HoldsConnection());
}

TEST_F(X11SourceTest, ReleasedUntilTheNextGrabWhichConnectsAgain) {
  X11Source source(xvfb_->display());
  FillScreen({255, 0, 0});
  CapturedColour(source);
  source.ReleaseUntilNextGrab();
  EXPECT_FALSE(source.HoldsConnection());
  FillScreen({0, 0, 255});
  EXPECT_TRUE(Near(CapturedColour(source), {0, 0, 255}));
  EXPECT_TRUE(source.HoldsConnection());
}

TEST_F(X11SourceTest, ADisplayThatEndedFailsTheGrabAndItsConnectionIsDropped) {
  X11Source source(xvfb_->display());
  FillScreen({255, 0, 0});
  CapturedColour(source);
  xvfb_.reset();
  EXPECT_THROW(CapturedColour(source), std::runtime_error);
  EXPECT_FALSE(source.HoldsConnection()) << "a dead connection is never kept";
}

}  // namespace
}  // namespace pelvar::capture
