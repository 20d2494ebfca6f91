// The encoder, the stop image and CaptureScreen's steps on fake sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/capture/capture.h"
#include "app/capture/grey.h"
#include "app/capture/jpeg_encoder.h"
#include "tests/capture/jpeg_probe.h"
#include "tests/support/test_support.h"

namespace pelvar::capture {
namespace {

using test::DecodedImage;
using test::DecodeJpeg;
using test::ReadFile;
using test::TempDir;

// Copies the encoder's bytes into a string, the form the probe functions take.
std::string AsText(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

// A frame of noise over a gradient: busy enough that every table is used.
Frame BusyFrame(int width, int height, unsigned seed) {
  Frame frame(width, height);
  const FrameView view = frame.View();
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = view.Row(y) + x * kBytesPerPixel;
      const unsigned noise = random();
      // The uint8_t cast wraps at 256, so near the right edge gradient plus noise can wrap: at
      // width 333 and x = 332 the gradient is 254, and noise 31 makes 285, stored as 29.
      pixel[kRed] = static_cast<std::uint8_t>(x * 255 / width + (noise & 31));
      pixel[kGreen] = static_cast<std::uint8_t>(y * 255 / height + ((noise >> 5) & 63));
      // After the cast only bits 11 to 18 of the random value remain.
      pixel[kBlue] = static_cast<std::uint8_t>(noise >> 11);
      pixel[3] = static_cast<std::uint8_t>(noise >> 24);  // unused: must play no part
    }
  }
  return frame;
}

// The frame's samples as a plain encoder takes them: RGB bytes, or grey bytes
// by GreySample.
std::vector<std::uint8_t> SamplesOf(const FrameView& view, JpegColour colour) {
  std::vector<std::uint8_t> samples;
  for (int y = 0; y < view.height; ++y) {
    for (int x = 0; x < view.width; ++x) {
      const std::uint8_t* pixel = view.Row(y) + x * kBytesPerPixel;
      if (colour == JpegColour::kGrey) {
        samples.push_back(GreySample(pixel[kRed], pixel[kGreen], pixel[kBlue]));
      } else {
        samples.insert(samples.end(), {pixel[kRed], pixel[kGreen], pixel[kBlue]});
      }
    }
  }
  return samples;
}

// Colour goes in in the frame's byte order, grey as raw data in blocks of
// eight rows; both must give the very file of plain RGB or grey scanlines,
// whatever the size (edges that are not whole blocks included).
TEST(EncodeJpeg, GivesTheFileOfPlainScanlines) {
  // The sizes include 1 x 1, widths and heights that are not multiples of 8 or 16, and a 1365-wide
  // frame, so partial blocks on both edges are compared.
  const struct { int width, height; } sizes[] = {{333, 217}, {1, 1}, {17, 9}, {640, 16}, {8, 8}, {9, 7}, {1365, 33}};
  // Each size gets its own seed and therefore its own noise.
  unsigned seed = 1;
  for (const auto& size : sizes) {
    Frame frame = BusyFrame(size.width, size.height, seed++);
    for (const JpegColour colour : {JpegColour::kColour, JpegColour::kGrey}) {
      const std::string ours = AsText(EncodeJpeg(frame.View(), colour));
      const std::string reference = test::EncodeReference(SamplesOf(frame.View(), colour), size.width, size.height,
                                                          colour == JpegColour::kGrey ? 1 : 3);
      // Byte-for-byte equality: the same headers, tables and entropy-coded data as libjpeg's plain
      // path.
      EXPECT_EQ(ours, reference) << size.width << " x " << size.height
                                 << (colour == JpegColour::kGrey ? " grey" : " colour");
    }
  }
}

TEST(EncodeJpeg, WritesTheFrameFileLayout) {
  Frame frame = BusyFrame(333, 217, 7);
  for (const JpegColour colour : {JpegColour::kColour, JpegColour::kGrey}) {
    const bool grey = colour == JpegColour::kGrey;
    SCOPED_TRACE(grey ? "grey" : "colour");
    const std::string file = AsText(EncodeJpeg(frame.View(), colour));
    test::ExpectFrameFile(file, 333, 217, grey);
    // Decoding as well shows that libjpeg accepts the file.
    const DecodedImage image = DecodeJpeg(file);
    EXPECT_EQ(image.components, grey ? 1 : 3);
  }
}

TEST(EncodeJpeg, GreyFileHoldsTheGreySamples) {
  // Flat 16 x 16 blocks, which JPEG keeps within a step of their value.
  const std::uint8_t colours[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {100, 150, 200}, {7, 99, 250}};
  // Five blocks side by side, each 16 x 16 and starting at a multiple of 16 columns.
  Frame frame(16 * 5, 16);
  const FrameView view = frame.View();
  for (int block = 0; block < 5; ++block) {
    for (int y = 0; y < 16; ++y) {
      for (int x = block * 16; x < block * 16 + 16; ++x) {
        std::uint8_t* pixel = view.Row(y) + x * kBytesPerPixel;
        pixel[kRed] = colours[block][0];
        pixel[kGreen] = colours[block][1];
        pixel[kBlue] = colours[block][2];
      }
    }
  }
  const DecodedImage image = DecodeJpeg(AsText(EncodeJpeg(view, JpegColour::kGrey)));
  ASSERT_EQ(image.components, 1);
  for (int block = 0; block < 5; ++block) {
    const int expected = GreySample(colours[block][0], colours[block][1], colours[block][2]);
    EXPECT_NEAR(image.Mean(block * 16, 0, 16, 16)[0], expected, 1) << "block " << block;
  }
}

TEST(EncodeJpeg, RefusesAnEmptyFrameWithLibjpegsMessage) {
  // A 0 x 0 frame makes encoding fail; only the prefix EncodeJpeg adds is checked, not libjpeg's
  // own wording.
  Frame empty(0, 0);
  try {
    EncodeJpeg(empty.View(), JpegColour::kColour);
    // Reached only if EncodeJpeg returned instead of throwing.
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("JPEG encoding failed: "), std::string::npos) << error.what();
  }
}

TEST(MakeStopImage, WritesPlainGrey320By240) {
  TempDir dir;
  MakeStopImage(dir / "desktop.jpg");
  const std::string file = ReadFile(dir / "desktop.jpg");
  // The stop image is written as a colour frame file even though every sample is grey.
  test::ExpectFrameFile(file, 320, 240, /*grey=*/false);
  const DecodedImage image = DecodeJpeg(file);
  ASSERT_EQ(image.width, 320);
  ASSERT_EQ(image.height, 240);
  ASSERT_EQ(image.components, 3);
  int off = 0;
  // Counts the samples, in every component, that did not decode to exactly 128.
  for (std::uint8_t sample : image.samples) off += sample != 128;
  EXPECT_EQ(off, 0) << "samples that are not 128";
}

TEST(MakeStopImage, MissingFolderRaisesTheCreationErrorAndCreatesNothing) {
  TempDir dir;
  // The web folder does not exist, so the file cannot be created.
  const std::string target = dir / "web/desktop.jpg";
  try {
    MakeStopImage(target);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to create file \"" + target + "\": No such file or directory");
  }
  // The failure must leave nothing behind, not even the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A display that shows a fixed frame at a given place of the screen.
class FakeScreen : public ScreenSource {
 public:
  // Only the red, green and blue bytes of each pixel are set, all to the same colour.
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
  // The view points into frame_, so it is valid only while this FakeScreen lives; origin_ is where
  // the primary display starts on the screen.
  GrabbedFrame Grab() override { return {frame_.View(), origin_}; }

 private:
  Frame frame_;
  Point origin_;
};

class FakePointer : public PointerSource {
 public:
  explicit FakePointer(std::optional<Pointer> pointer) : pointer_(std::move(pointer)) {}
  std::optional<Pointer> ReadPointer() override {
    // Counted so that tests can tell whether the capture asked for the pointer at all.
    ++reads;
    return pointer_;
  }
  int reads = 0;

 private:
  std::optional<Pointer> pointer_;
};

// A 32 x 32 red square with its hot spot at its top-left pixel.
Pointer RedSquareAt(int x, int y) {
  // Each pixel is 0xFFFF0000: full alpha and red, zero green and blue, in the packed ARGB form
  // that ToCursorImage produces.
  return {{x, y}, CursorImage{32, 32, 0, 0, std::vector<std::uint32_t>(32 * 32, 0xFFFF0000u)}};
}

TEST(CaptureScreenFrom, DrawsThePointerRelativeToThePrimaryDisplay) {
  TempDir dir;
  // The primary display starts at (100, 50) of the screen.
  FakeScreen screen(128, 96, {100, 50}, 0, 200, 0);
  // Screen position (148, 82) is (48, 32) on the primary display, so the square covers columns 48
  // to 79 and rows 32 to 63 of the frame.
  FakePointer pointer(RedSquareAt(100 + 48, 50 + 32));
  CaptureScreenFrom(screen, pointer, dir / "frame.jpg", /*ShowMouse=*/true, false, false);
  const DecodedImage image = DecodeJpeg(ReadFile(dir / "frame.jpg"));
  // The 16 x 16 area from (56, 40) lies inside the square with 8 pixels to spare on each side; the
  // decoded red there is 254, not 255.
  EXPECT_EQ(image.Mean(48 + 8, 32 + 8, 16, 16), (std::vector<int>{254, 0, 0})) << "under the pointer";
  // Columns 0 to 31 and rows 0 to 15 end well away from the square.
  EXPECT_EQ(image.Mean(0, 0, 32, 16), (std::vector<int>{0, 200, 0})) << "away from the pointer";
}

TEST(CaptureScreenFrom, DrawsNoPointerOffThePrimaryDisplayOrWithoutShowMouse) {
  struct Case {
    const char* what;
    bool show_mouse;
    Point position;
    int expected_reads;
  };
  // expected_reads: with ShowMouse on, the pointer is read once even if it is then not drawn; with
  // ShowMouse off it is never read.
  const Case cases[] = {
      // Left of the primary display: the square would reach 22 columns into it.
      {"pointer on another display", true, {100 - 10, 50 + 10}, 1},
      {"ShowMouse off", false, {100 + 10, 50 + 10}, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FakeScreen screen(128, 96, {100, 50}, 0, 200, 0);
    FakePointer pointer(RedSquareAt(c.position.x, c.position.y));
    CaptureScreenFrom(screen, pointer, dir / "frame.jpg", c.show_mouse, false, false);
    const DecodedImage image = DecodeJpeg(ReadFile(dir / "frame.jpg"));
    // The whole frame must stay plain green.
    EXPECT_EQ(image.Mean(0, 0, 128, 96), (std::vector<int>{0, 200, 0})) << c.what;
    EXPECT_EQ(pointer.reads, c.expected_reads) << c.what;
  }
}

TEST(CaptureScreenFrom, HalfWithGreyGivesGreySampleZeroOnTheRight) {
  TempDir dir;
  // An all-white 96 x 32 screen, whose right half starts at column 48.
  FakeScreen screen(96, 32, {0, 0}, 255, 255, 255);
  FakePointer pointer(RedSquareAt(60, 0));  // in the right half: blanked with it
  CaptureScreenFrom(screen, pointer, dir / "frame.jpg", /*ShowMouse=*/true, /*GrayScale=*/true, /*Half=*/true);
  const DecodedImage image = DecodeJpeg(ReadFile(dir / "frame.jpg"));
  ASSERT_EQ(image.components, 1);
  ASSERT_EQ(image.width, 96);
  // Both areas keep 8 columns away from the half edge at column 48; the right one also covers the
  // square at columns 60 to 91, which must be blanked along with the rest of that half.
  EXPECT_EQ(image.Mean(0, 0, 40, 32)[0], 255);
  EXPECT_EQ(image.Mean(56, 0, 40, 32)[0], 0);
}

}  // namespace
}  // namespace pelvar::capture
