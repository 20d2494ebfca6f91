// The X backend against real X servers: every test starts its own Xvfb, puts
// known content on it, captures through the X source, and reads the file
// back with libjpeg.
#include "app/capture/x11/xcb_display.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/capture.h"
#include "app/capture/grey.h"
#include "app/capture/source_loader.h"
#include "app/capture/x11/x11_source.h"
#include "tests/capture/jpeg_probe.h"
#include "tests/capture/x_screen.h"
#include "tests/support/test_support.h"

namespace pelvar::capture {
namespace {

using test::DecodedImage;
using test::Rgb;

// Puts a colour in the form that Near and DecodedImage::Mean use.
std::vector<int> Channels(Rgb colour) { return {colour.red, colour.green, colour.blue}; }

// Each channel of `actual` within `tolerance` of `expected`.
::testing::AssertionResult Near(const std::vector<int>& actual, const std::vector<int>& expected, int tolerance) {
  // `near` starts false when the sizes differ, and the loop stops at the first channel outside the
  // tolerance.
  bool near = actual.size() == expected.size();
  for (std::size_t i = 0; near && i < actual.size(); ++i) near = std::abs(actual[i] - expected[i]) <= tolerance;
  if (near) return ::testing::AssertionSuccess();
  // The failure message shows both colours, e.g. "(250, 7, 0) is not within 3 of (255, 0, 0)".
  auto text = [](const std::vector<int>& values) {
    std::string out;
    for (int value : values) out += (out.empty() ? "" : ", ") + std::to_string(value);
    return "(" + out + ")";
  };
  return ::testing::AssertionFailure() << text(actual) << " is not within " << tolerance << " of " << text(expected);
}

// Large flat areas come back from JPEG at quality 90 within a few steps.
constexpr int kFlatTolerance = 3;

class CaptureScreenTest : public ::testing::Test {
 protected:
  // Starts a fresh server first, then connects the drawing client and the capture source to its
  // display name; each test calls this once.
  void StartDisplay(int width, int height, int depth = 24, const std::vector<std::string>& extra_args = {}) {
    xvfb_.emplace(width, height, depth, extra_args);
    screen_.emplace(xvfb_->display());
    source_.emplace(xvfb_->display());
  }
  // Also clears DISPLAY, which TheLoaderCapturesTheDisplayThatDisplayNames sets to a server that
  // no longer exists once that test ends.
  void TearDown() override {
    source_.reset();  // before this fixture's server goes
    ::unsetenv("DISPLAY");
  }
  // Keeps the file's bytes in file_ so that a test can check the file itself after decoding it.
  DecodedImage Capture(bool show_mouse, bool grey, bool half) {
    CaptureScreen(*source_, frame_path(), show_mouse, grey, half);
    file_ = test::ReadFile(frame_path());
    return test::DecodeJpeg(file_);
  }
  std::string frame_path() const { return dir_ / "desktop.jpg"; }

  // A 64 x 64 cursor: its top half red on the left, blue on the right; its
  // bottom half transparent. The hot spot (40, 20) lies in the blue part.
  static constexpr int kCursorHotX = 40, kCursorHotY = 20;
  static constexpr Rgb kCursorRed{255, 0, 0}, kCursorBlue{0, 0, 255};
  // Rows 0 to 31 are 32 'F' then 32 'B', so the left part takes the foreground (red) and the right
  // the background (blue); resize adds 32 rows of '.', which are transparent. The hot spot (40,
  // 20) falls on a 'B', in the blue part.
  void SetTestCursor() {
    std::vector<std::string> rows(32, std::string(32, 'F') + std::string(32, 'B'));
    rows.resize(64, std::string(64, '.'));
    screen_->SetRootCursor(rows, kCursorHotX, kCursorHotY, kCursorRed, kCursorBlue);
  }

  test::TempDir dir_;
  std::optional<test::Xvfb> xvfb_;
  std::optional<test::XScreen> screen_;
  std::optional<X11Source> source_;
  std::string file_;  // the last captured file
};

// One screen depth to test: the Xvfb depth and arguments, four raw pixel values in that depth's
// format and the colours the capture must turn them into.
struct DepthCase {
  const char* name;
  int depth;
  std::vector<std::string> extra_args;
  std::vector<std::uint32_t> pixels;  // raw pixel values of four bands
  std::vector<Rgb> expected;
};

// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const DepthCase& c, std::ostream* out) { *out << c.name; }

class CaptureDepthTest : public CaptureScreenTest, public ::testing::WithParamInterface<DepthCase> {};

// Four bands of 160 columns each cover the 640-wide screen. Each band is measured 24 pixels inside
// its edges, columns band x 160 + 24 to + 135 and rows 24 to 455, to keep JPEG's blur at the
// borders out of the mean.
TEST_P(CaptureDepthTest, BandsArriveWithTheirColours) {
  const DepthCase& c = GetParam();
  StartDisplay(640, 480, c.depth, c.extra_args);
  for (int band = 0; band < 4; ++band)
    screen_->FillPixel(band * 160, 0, 160, 480, c.pixels[static_cast<std::size_t>(band)]);
  screen_->Sync();

  const DecodedImage image = Capture(/*show_mouse=*/false, /*grey=*/false, /*half=*/false);
  ASSERT_EQ(image.width, 640);
  ASSERT_EQ(image.height, 480);
  ASSERT_EQ(image.components, 3);
  for (int band = 0; band < 4; ++band) {
    EXPECT_TRUE(Near(image.Mean(band * 160 + 24, 24, 112, 432), Channels(c.expected[static_cast<std::size_t>(band)]),
                     kFlatTolerance))
        << "band " << band;
  }
  test::ExpectFrameFile(file_, 640, 480, /*grey=*/false);
}

const std::vector<std::uint32_t> kPixels24 = {0xFF0000, 0x00FF00, 0x0000FF, 0xC87828};
const std::vector<Rgb> kColours24 = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {200, 120, 40}};
// 5-6-5 bits: 16 of 31 and 32 of 63 widen to 132 and 130.
const std::vector<std::uint32_t> kPixels16 = {0xF800, 0x07E0, 0x001F, 0x8410};
const std::vector<Rgb> kColours16 = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {132, 130, 132}};
// 10-10-10 bits keep their top 8: 512, 256 and 4 give 128, 64 and 1.
const std::vector<std::uint32_t> kPixels30 = {0x3FF00000, 0x000FFC00, 0x000003FF, (512u << 20) | (256u << 10) | 4u};
const std::vector<Rgb> kColours30 = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 64, 1}};
// Extra Xvfb arguments that turn off the MIT-SHM extension, so the capture must work without
// shared memory.
const std::vector<std::string> kNoSharedMemory = {"-extension", "MIT-SHM"};

// Each case is named after its name field, e.g.
// Depths/CaptureDepthTest.BandsArriveWithTheirColours/Depth16.
INSTANTIATE_TEST_SUITE_P(
    Depths, CaptureDepthTest,
    ::testing::Values(DepthCase{"Depth24", 24, {}, kPixels24, kColours24},
                      DepthCase{"Depth16", 16, {}, kPixels16, kColours16},
                      DepthCase{"Depth30", 30, {}, kPixels30, kColours30},
                      DepthCase{"Depth24WithoutSharedMemory", 24, kNoSharedMemory, kPixels24, kColours24},
                      DepthCase{"Depth16WithoutSharedMemory", 16, kNoSharedMemory, kPixels16, kColours16}),
    [](const ::testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

// The bottom 80 rows are refilled with (100, 150, 200) after the bands, so the band means stop at
// row 375, clear of that strip, and the strip is measured on its own between rows 416 and 463. The
// expected value 141 is the grey sample of that colour.
TEST_F(CaptureScreenTest, GreyFileHasOneComponentOfGreySamples) {
  StartDisplay(640, 480);
  for (int band = 0; band < 4; ++band)
    screen_->Fill(band * 160, 0, 160, 480, kColours24[static_cast<std::size_t>(band)]);
  screen_->Fill(0, 400, 640, 80, {100, 150, 200});
  screen_->Sync();

  const DecodedImage image = Capture(/*show_mouse=*/false, /*grey=*/true, /*half=*/false);
  ASSERT_EQ(image.components, 1);
  ASSERT_EQ(image.width, 640);
  ASSERT_EQ(image.height, 480);
  for (int band = 0; band < 4; ++band) {
    const Rgb colour = kColours24[static_cast<std::size_t>(band)];
    EXPECT_NEAR(image.Mean(band * 160 + 24, 24, 112, 352)[0], GreySample(colour.red, colour.green, colour.blue), 1)
        << "band " << band;
  }
  EXPECT_NEAR(image.Mean(24, 416, 592, 48)[0], 141, 1);
  test::ExpectFrameFile(file_, 640, 480, /*grey=*/true);
}

// An odd width makes the half line land on a single column. The pointer at (1000, 300) with hot
// spot (40, 20) puts the cursor image from (960, 280), inside the blanked half, so its top part
// must come out exactly black although show_mouse is on.
TEST_F(CaptureScreenTest, HalfBlanksFromWidthDivTwoAtAnOddWidthWithThePointerInIt) {
  StartDisplay(1365, 768);
  screen_->Fill(0, 0, 1365, 768, {255, 255, 255});
  SetTestCursor();
  screen_->WarpPointer(1000, 300);  // in the right half
  screen_->Sync();

  for (const bool grey : {false, true}) {
    SCOPED_TRACE(grey ? "grey" : "colour");
    const DecodedImage image = Capture(/*show_mouse=*/true, grey, /*half=*/true);
    ASSERT_EQ(image.width, 1365);
    ASSERT_EQ(image.height, 768);
    // 1365 div 2 = 682: columns 0 to 681 show the screen, 682 to 1364 are black.
    const int last_shown = image.Mean(681, 0, 1, 768)[0];
    const int first_black = image.Mean(682, 0, 1, 768)[0];
    EXPECT_GT(last_shown, 128);
    EXPECT_LT(first_black, 128);
    // image.components is 1 for grey and 3 for colour, so the expected vectors fit either pass of
    // the loop.
    const std::vector<int> white(static_cast<std::size_t>(image.components), 255);
    const std::vector<int> black(static_cast<std::size_t>(image.components), 0);
    EXPECT_TRUE(Near(image.Mean(0, 0, 664, 768), white, 1));
    EXPECT_TRUE(Near(image.Mean(700, 0, 665, 768), black, 1));
    EXPECT_TRUE(Near(image.Mean(1000 - kCursorHotX, 300 - kCursorHotY, 64, 32), black, 0)) << "no pointer";
  }
}

TEST_F(CaptureScreenTest, PointerIsDrawnWhereXFixesShowsIt) {
  StartDisplay(1024, 768);
  const Rgb green{0, 200, 0};
  screen_->Fill(0, 0, 1024, 768, green);
  SetTestCursor();
  screen_->WarpPointer(400, 300);
  screen_->Sync();
  // XFixes must report the pointer where it was warped, with the 64 x 64 image and hot spot set
  // above; the cursor's top-left is then (360, 280).
  const test::CursorReport cursor = screen_->ReadCursor();
  ASSERT_EQ(cursor.x, 400);
  ASSERT_EQ(cursor.y, 300);
  ASSERT_EQ(cursor.width, 64);
  ASSERT_EQ(cursor.height, 64);
  ASSERT_EQ(cursor.hot_x, kCursorHotX);
  ASSERT_EQ(cursor.hot_y, kCursorHotY);
  const int left = cursor.x - cursor.hot_x;
  const int top = cursor.y - cursor.hot_y;

  const DecodedImage with = Capture(/*show_mouse=*/true, false, false);
  // Inner parts of the 32 x 32 quarters, clear of JPEG's blur at their edges.
  EXPECT_TRUE(Near(with.Mean(left + 8, top + 8, 16, 16), Channels(kCursorRed), 8)) << "red quarter";
  EXPECT_TRUE(Near(with.Mean(left + 40, top + 8, 16, 16), Channels(kCursorBlue), 8)) << "blue quarter";
  EXPECT_TRUE(Near(with.Mean(left + 8, top + 40, 48, 16), Channels(green), 8)) << "transparent half";
  EXPECT_TRUE(Near(with.Mean(left + 8, top - 40, 48, 16), Channels(green), kFlatTolerance)) << "above the image";

  // Without show_mouse the whole 64 x 64 area keeps the background.
  const DecodedImage without = Capture(/*show_mouse=*/false, false, false);
  EXPECT_TRUE(Near(without.Mean(left, top, 64, 64), Channels(green), kFlatTolerance));
}

// Warped to (1023, 767), the cursor's top-left is (983, 747): 21 of its rows and 41 of its columns
// are on the screen, all within its top half.
TEST_F(CaptureScreenTest, PointerAtTheBottomRightCornerIsClipped) {
  StartDisplay(1024, 768);
  const Rgb green{0, 200, 0};
  screen_->Fill(0, 0, 1024, 768, green);
  SetTestCursor();
  screen_->WarpPointer(1023, 767);
  screen_->Sync();

  const DecodedImage image = Capture(/*show_mouse=*/true, false, false);
  ASSERT_EQ(image.width, 1024);
  ASSERT_EQ(image.height, 768);
  // The image's top-left lands at (983, 747): its red quarter covers columns
  // 983 to 1014 of the last 21 rows, its blue one the 9 columns after.
  EXPECT_TRUE(Near(image.Mean(990, 752, 18, 12), Channels(kCursorRed), 12));
  // Columns 960 to 975 lie left of the cursor and rows 720 to 735 above it, so both regions must
  // stay green.
  EXPECT_TRUE(Near(image.Mean(960, 752, 16, 12), Channels(green), 12));
  EXPECT_TRUE(Near(image.Mean(990, 720, 18, 16), Channels(green), 12));
}

TEST_F(CaptureScreenTest, WithoutXFixesThereIsNoPointerAndNoError) {
  // The server starts with XFixes turned off.
  StartDisplay(640, 480, 24, {"-extension", "XFIXES"});
  screen_->Fill(0, 0, 640, 480, {0, 200, 0});
  SetTestCursor();
  screen_->WarpPointer(300, 200);
  screen_->Sync();
  // Xvfb 21.1 without XFixes dies when a client leaves while another one is
  // connected, so every connection here stays open to the end of the test.
  XcbDisplay display(xvfb_->display());
  // The display reports no pointer images and ReadPointer yields nothing instead of failing, and a
  // capture with show_mouse on still succeeds with no cursor drawn where it would be.
  EXPECT_FALSE(display.HasPointerImages());
  EXPECT_FALSE(display.ReadPointer().has_value());

  const DecodedImage image = Capture(/*show_mouse=*/true, false, false);
  EXPECT_TRUE(Near(image.Mean(300 - kCursorHotX, 200 - kCursorHotY, 64, 64), {0, 200, 0}, kFlatTolerance));
  EXPECT_TRUE(Near(image.Mean(0, 0, 640, 480), {0, 200, 0}, kFlatTolerance));
}

TEST_F(CaptureScreenTest, SharedMemoryIsUsedWhereTheServerOffersIt) {
  StartDisplay(320, 240);
  // Each XcbDisplay here is a temporary that is destroyed at the end of its statement; the second
  // server is started with MIT-SHM turned off.
  EXPECT_TRUE(XcbDisplay(xvfb_->display()).UsesSharedMemory());
  test::Xvfb without(320, 240, 24, kNoSharedMemory);
  EXPECT_FALSE(XcbDisplay(without.display()).UsesSharedMemory());
}

TEST_F(CaptureScreenTest, EveryCallShowsTheScreenOfThatMoment) {
  StartDisplay(640, 480);
  screen_->Fill(0, 0, 640, 480, {255, 0, 0});
  screen_->Sync();
  // 254 and 255 are both within the tolerance; the two captures use the same source and must show
  // the two fills in turn.
  EXPECT_TRUE(Near(Capture(false, false, false).Mean(0, 0, 640, 480), {254, 0, 0}, kFlatTolerance));
  screen_->Fill(0, 0, 640, 480, {0, 0, 255});
  screen_->Sync();
  EXPECT_TRUE(Near(Capture(false, false, false).Mean(0, 0, 640, 480), {0, 0, 254}, kFlatTolerance));
}

// The fixture's 640 x 480 server runs as well, so an 800 x 600 green image proves the loader
// followed DISPLAY to the other server.
TEST_F(CaptureScreenTest, TheLoaderCapturesTheDisplayThatDisplayNames) {
  StartDisplay(640, 480);
  test::Xvfb other(800, 600);
  test::XScreen other_screen(other.display());
  other_screen.Fill(0, 0, 800, 600, {0, 255, 0});
  other_screen.Sync();
  ::setenv("DISPLAY", other.display().c_str(), 1);
  const auto loaded = LoadCaptureSource(DesktopOfEnvironment());
  CaptureScreen(*loaded, frame_path(), false, false, false);
  const DecodedImage image = test::DecodeJpeg(test::ReadFile(frame_path()));
  EXPECT_EQ(image.width, 800);
  EXPECT_EQ(image.height, 600);
  EXPECT_TRUE(Near(image.Mean(0, 0, 800, 600), {0, 255, 0}, kFlatTolerance));
}

TEST_F(CaptureScreenTest, ThePrimaryOutputIsCaptured) {
  StartDisplay(800, 600);
  screen_->Fill(0, 0, 800, 600, {0, 0, 200});
  // The checked SetOutputPrimary inside makes a round trip, so the fill sent before it has been
  // handled when the capture starts.
  const std::vector<int> area = screen_->MakeFirstOutputPrimary();
  const DecodedImage image = Capture(false, false, false);
  EXPECT_EQ(image.width, area[2]);
  EXPECT_EQ(image.height, area[3]);
  EXPECT_TRUE(Near(image.Mean(0, 0, image.width, image.height), {0, 0, 200}, kFlatTolerance));
}

TEST_F(CaptureScreenTest, MissingFolderRaisesTheCreationErrorAndCreatesNothing) {
  StartDisplay(320, 240);
  // The folder "web" does not exist; the error must quote the path as given, and the temporary
  // folder must stay empty, with no partial or temporary file left.
  const std::string target = dir_ / "web/desktop.jpg";
  try {
    CaptureScreen(*source_, target, true, false, false);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to create file \"" + target + "\": No such file or directory");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(CaptureScreenTest, AnUnreachableDisplayRaisesAnErrorAndWritesNothing) {
  X11Source nowhere(":65000");  // no server there
  try {
    CaptureScreen(nowhere, frame_path(), false, false, false);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    // rfind with position 0 tests that the message starts with this text; the source must hold no
    // connection afterwards and no file may exist.
    EXPECT_EQ(std::string(error.what()).rfind("Unable to connect to the X display \":65000\"", 0), 0u) << error.what();
  }
  EXPECT_FALSE(nowhere.HoldsConnection());
  EXPECT_FALSE(test::IsRegularFile(frame_path()));
}

}  // namespace
}  // namespace pelvar::capture
