// CaptureScreen's steps on fake sources, and the stop image.
#include "app/capture/capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/file_path.h"
#include "common/system_reason.h"
#include "tests/capture/jpeg_probe.h"
#include "tests/support/test_support.h"

namespace pelvar::capture {
namespace {

using test::DecodedImage;
using test::DecodeJpeg;
using test::ReadFile;
using test::TempDir;

// The stop image must be a 320 x 240 colour JPEG whose every sample is 128.
TEST(MakeStopImage, WritesPlainGrey320By240) {
  TempDir dir;
  MakeStopImage(dir / "desktop.jpg");
  const std::string file = ReadFile(dir / "desktop.jpg");
  test::ExpectFrameFile(file, 320, 240, /*grey=*/false);
  const DecodedImage image = DecodeJpeg(file);
  ASSERT_EQ(image.width, 320);
  ASSERT_EQ(image.height, 240);
  ASSERT_EQ(image.components, 3);
  // Counting the samples that differ gives one expectation with one message, instead of one
  // failure per sample.
  int off = 0;
  for (std::uint8_t sample : image.samples) off += sample != 128;
  EXPECT_EQ(off, 0) << "samples that are not 128";
}

// A missing parent folder must raise the creation error with the path and the system's reason, and
// leave nothing behind.
TEST(MakeStopImage, MissingFolderRaisesTheCreationErrorAndCreatesNothing) {
  TempDir dir;
  const std::string target = dir / "web/desktop.jpg";
  try {
    MakeStopImage(target);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to create file \"" + SystemPathText(target) + "\": " + test::MissingFolderReason());
  }
  // An empty temporary folder shows that neither the "web" folder nor a partial file was created.
  EXPECT_TRUE(std::filesystem::is_empty(FileSystemPath(dir.path())));
}

// A display that shows a fixed frame at a given place of the screen.
class FakeScreen : public ScreenSource {
 public:
  // Every pixel gets the same colour, written through kRed, kGreen and kBlue inside each
  // kBytesPerPixel group, with rows reached through Row so the frame's stride is respected.
  FakeScreen(int width, int height, Point origin, std::uint8_t red, std::uint8_t green, std::uint8_t blue)
      : frame_(width, height), origin_(origin) {
    const FrameView view = frame_.View();
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint8_t* pixel = view.Row(y) + x * kBytesPerPixel;
        pixel[kRed] = red;
        pixel[kGreen] = green;
        pixel[kBlue] = blue;
      }
    }
  }
  // Each Grab returns a view of the same frame together with its origin, which is where the frame
  // sits on the screen.
  GrabbedFrame Grab() override { return {frame_.View(), origin_}; }

 private:
  Frame frame_;
  Point origin_;
};

// The pointer returns the same value on every read, and reads counts the calls so a test can check
// whether CaptureScreen asked for the pointer at all.
class FakePointer : public PointerSource {
 public:
  explicit FakePointer(std::optional<Pointer> pointer) : pointer_(std::move(pointer)) {}
  std::optional<Pointer> ReadPointer() override {
    ++reads;
    return pointer_;
  }
  int reads = 0;

 private:
  std::optional<Pointer> pointer_;
};

// A 32 x 32 red square with its hot spot at its top-left pixel.
Pointer RedSquareAt(int x, int y) {
  // 0xFFFF0000 is opaque red in ARGB, repeated for all 32 x 32 pixels.
  return {{x, y}, CursorImage{32, 32, 0, 0, std::vector<std::uint32_t>(32 * 32, 0xFFFF0000u)}};
}

TEST(CaptureScreen, DrawsThePointerRelativeToThePrimaryDisplay) {
  TempDir dir;
  // The primary display starts at (100, 50) of the screen.
  FakeScreen screen(128, 96, {100, 50}, 0, 200, 0);
  // The pointer at screen (148, 82) minus the origin (100, 50) lands at frame (48, 32), so the
  // square covers columns 48–79 and rows 32–63.
  FakePointer pointer(RedSquareAt(100 + 48, 50 + 32));
  CaptureScreen(screen, pointer, dir / "frame.jpg", /*ShowMouse=*/true, false, false);
  const DecodedImage image = DecodeJpeg(ReadFile(dir / "frame.jpg"));
  // The 16 x 16 area inset by 8 pixels stays clear of the square's edges.
  EXPECT_EQ(image.Mean(48 + 8, 32 + 8, 16, 16), (std::vector<int>{254, 0, 0})) << "under the pointer";
  // Rows 0–15 lie above the square, so the screen's green shows there unchanged.
  EXPECT_EQ(image.Mean(0, 0, 32, 16), (std::vector<int>{0, 200, 0})) << "away from the pointer";
}

TEST(CaptureScreen, DrawsNoPointerOffThePrimaryDisplayOrWithoutShowMouse) {
  struct Case {
    const char* what;
    bool show_mouse;
    Point position;
    int expected_reads;
  };
  const Case cases[] = {
      // Left of the primary display: the square would reach 22 columns into it.
      {"pointer on another display", true, {100 - 10, 50 + 10}, 1},
      {"ShowMouse off", false, {100 + 10, 50 + 10}, 0},
  };
  // Each case gets a fresh folder, screen and pointer, so reads starts at 0 every time.
  for (const Case& c : cases) {
    TempDir dir;
    FakeScreen screen(128, 96, {100, 50}, 0, 200, 0);
    FakePointer pointer(RedSquareAt(c.position.x, c.position.y));
    CaptureScreen(screen, pointer, dir / "frame.jpg", c.show_mouse, false, false);
    const DecodedImage image = DecodeJpeg(ReadFile(dir / "frame.jpg"));
    // A mean over the whole 128 x 96 frame equal to the plain green shows that no red reached the
    // frame.
    EXPECT_EQ(image.Mean(0, 0, 128, 96), (std::vector<int>{0, 200, 0})) << c.what;
    EXPECT_EQ(pointer.reads, c.expected_reads) << c.what;
  }
}

// With Half on, a 96-wide frame is blanked from column 48, and the pointer at x = 60 falls in the
// blanked part.
TEST(CaptureScreen, HalfWithGreyGivesGreySampleZeroOnTheRight) {
  TempDir dir;
  FakeScreen screen(96, 32, {0, 0}, 255, 255, 255);
  FakePointer pointer(RedSquareAt(60, 0));  // in the right half: blanked with it
  CaptureScreen(screen, pointer, dir / "frame.jpg", /*ShowMouse=*/true, /*GrayScale=*/true, /*Half=*/true);
  const DecodedImage image = DecodeJpeg(ReadFile(dir / "frame.jpg"));
  ASSERT_EQ(image.components, 1);
  ASSERT_EQ(image.width, 96);
  // Columns 40–55 around the edge at 48 are left out of both means, so only clearly white and
  // clearly blanked areas are compared.
  EXPECT_EQ(image.Mean(0, 0, 40, 32)[0], 255);
  EXPECT_EQ(image.Mean(56, 0, 40, 32)[0], 0);
}

}  // namespace
}  // namespace pelvar::capture
