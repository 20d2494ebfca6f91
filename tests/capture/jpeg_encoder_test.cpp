// The JPEG encoder: the file of plain scanlines, its layout, grey samples, errors.
#include "app/capture/jpeg_encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/capture/grey.h"
#include "tests/capture/jpeg_probe.h"
#include "tests/support/test_support.h"

namespace pelvar::capture {
namespace {

using test::DecodedImage;
using test::DecodeJpeg;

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
      pixel[kRed] = static_cast<std::uint8_t>(x * 255 / width + (noise & 31));
      pixel[kGreen] = static_cast<std::uint8_t>(y * 255 / height + ((noise >> 5) & 63));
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
  const struct { int width, height; } sizes[] = {{333, 217}, {1, 1}, {17, 9}, {640, 16}, {8, 8}, {9, 7}, {1365, 33}};
  unsigned seed = 1;
  for (const auto& size : sizes) {
    Frame frame = BusyFrame(size.width, size.height, seed++);
    for (const JpegColour colour : {JpegColour::kColour, JpegColour::kGrey}) {
      const std::string ours = AsText(EncodeJpeg(frame.View(), colour));
      const std::string reference = test::EncodeReference(SamplesOf(frame.View(), colour), size.width, size.height,
                                                          colour == JpegColour::kGrey ? 1 : 3);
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
    const DecodedImage image = DecodeJpeg(file);
    EXPECT_EQ(image.components, grey ? 1 : 3);
  }
}

TEST(EncodeJpeg, GreyFileHoldsTheGreySamples) {
  // Flat 16 x 16 blocks, which JPEG keeps within a step of their value.
  const std::uint8_t colours[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {100, 150, 200}, {7, 99, 250}};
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
  Frame empty(0, 0);
  try {
    EncodeJpeg(empty.View(), JpegColour::kColour);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("JPEG encoding failed: "), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace pelvar::capture
