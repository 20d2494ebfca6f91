// The Windows build's own libjpeg-turbo (cross-built from Debian's source
// package): the app's encoder writes a frame file with it that reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/capture/frame.h"
#include "app/capture/grey.h"
#include "app/capture/jpeg_encoder.h"
#include "tests/capture/jpeg_probe.h"

namespace pelvar::capture {
namespace {

// Four flat quadrants: red, green, blue, white.
struct Quadrant {
  // Top-left corner of the quadrant in pixels; each quadrant spans half the frame's width and half
  // its height.
  int x, y;
  std::uint8_t red, green, blue;
};
constexpr int kWidth = 64, kHeight = 48;
// The 64 by 48 frame splits into four 32 by 24 blocks, so the corners are (0,0), (32,0), (0,24)
// and (32,24).
constexpr Quadrant kQuadrants[] = {{0, 0, 255, 0, 0}, {32, 0, 0, 255, 0}, {0, 24, 0, 0, 255}, {32, 24, 255, 255, 255}};

// Builds the test frame: for each quadrant it walks that block's rows and columns and sets only
// the red, green and blue bytes of each pixel.
Frame QuadrantFrame() {
  Frame frame(kWidth, kHeight);
  const FrameView view = frame.View();
  for (const Quadrant& q : kQuadrants) {
    for (int y = q.y; y < q.y + kHeight / 2; ++y) {
      for (int x = q.x; x < q.x + kWidth / 2; ++x) {
        // Row(y) gives the start of row y, so any row padding is handled there; x * kBytesPerPixel
        // then steps to the pixel within the row.
        std::uint8_t* pixel = view.Row(y) + x * kBytesPerPixel;
        pixel[kRed] = q.red;
        pixel[kGreen] = q.green;
        pixel[kBlue] = q.blue;
      }
    }
  }
  return frame;
}

TEST(WindowsJpegLibrary, ColourFrameReadsBackAsItsQuadrants) {
  Frame frame = QuadrantFrame();
  const std::vector<unsigned char> bytes = EncodeJpeg(frame.View(), JpegColour::kColour);
  // The bytes become a string because the probe helpers take the whole file as a string.
  const std::string file(bytes.begin(), bytes.end());
  test::ExpectFrameFile(file, kWidth, kHeight, /*grey=*/false);

  const test::DecodedImage image = test::DecodeJpeg(file);
  ASSERT_EQ(image.width, kWidth);
  ASSERT_EQ(image.height, kHeight);
  // A colour JPEG must decode to three components, so that Mean yields one value per channel
  // below.
  ASSERT_EQ(image.components, 3);
  for (const Quadrant& q : kQuadrants) {
    // The middle of each quadrant, away from the colour bleeding at its edges.
    const std::vector<int> mean = image.Mean(q.x + 8, q.y + 8, 16, 8);
    // A tolerance of 4 levels allows for lossy JPEG rounding; indexes 0, 1 and 2 are compared with
    // red, green and blue.
    EXPECT_NEAR(mean[0], q.red, 4) << "quadrant at " << q.x << "," << q.y;
    EXPECT_NEAR(mean[1], q.green, 4) << "quadrant at " << q.x << "," << q.y;
    EXPECT_NEAR(mean[2], q.blue, 4) << "quadrant at " << q.x << "," << q.y;
  }
}

TEST(WindowsJpegLibrary, GreyFrameReadsBackAsItsGreySamples) {
  Frame frame = QuadrantFrame();
  const std::vector<unsigned char> bytes = EncodeJpeg(frame.View(), JpegColour::kGrey);
  const std::string file(bytes.begin(), bytes.end());
  test::ExpectFrameFile(file, kWidth, kHeight, /*grey=*/true);

  const test::DecodedImage image = test::DecodeJpeg(file);
  ASSERT_EQ(image.width, kWidth);
  ASSERT_EQ(image.height, kHeight);
  // Grey encoding must decode to a single component.
  ASSERT_EQ(image.components, 1);
  for (const Quadrant& q : kQuadrants) {
    const std::vector<int> mean = image.Mean(q.x + 8, q.y + 8, 16, 8);
    // The expected value is GreySample of the quadrant's colour, so the encoder's grey output is
    // checked against that conversion, within 4 levels.
    EXPECT_NEAR(mean[0], GreySample(q.red, q.green, q.blue), 4) << "quadrant at " << q.x << "," << q.y;
  }
}

}  // namespace
}  // namespace pelvar::capture
