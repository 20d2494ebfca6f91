// The JPEG bytes of fixed pictures, recorded from the Linux build's
// libjpeg-turbo: every build (Linux, and Windows under wine) must give the
// very same files, so a viewer gets the same frame from either system.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "app/capture/frame.h"
#include "app/capture/jpeg_encoder.h"

namespace pelvar::capture {
namespace {

// FNV-1a, 64 bits: enough to tell files apart, and plain to compute anywhere.
std::string Fingerprint(const std::vector<unsigned char>& bytes) {
  std::uint64_t hash = 0xCBF29CE484222325u;
  for (const unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001B3u;
  }
  std::ostringstream text;
  text << bytes.size() << ':' << std::hex << std::setw(16) << std::setfill('0') << hash;
  return text.str();
}

// A reproducible sequence of numbers, the same on every system.
struct Noise {
  std::uint32_t state;
  std::uint8_t Next() {
    state = state * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(state >> 23);
  }
};

using Painter = std::function<void(int x, int y, std::uint8_t* pixel)>;

Frame Paint(int width, int height, const Painter& painter) {
  Frame frame(width, height);
  const FrameView view = frame.View();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) painter(x, y, view.Row(y) + x * kBytesPerPixel);
  }
  return frame;
}

struct Picture {
  const char* name;
  int width;
  int height;
  JpegColour colour;
  std::function<Painter()> painter;  // a fresh painter for each run
  const char* fingerprint;           // size:FNV-1a of the file
};

Painter Gradient() {
  return [](int x, int y, std::uint8_t* pixel) {
    pixel[kRed] = static_cast<std::uint8_t>(x * 4);
    pixel[kGreen] = static_cast<std::uint8_t>(y * 5);
    pixel[kBlue] = static_cast<std::uint8_t>((x + y) * 2);
    pixel[3] = 0;
  };
}

Painter NoiseOverGradient(std::uint32_t seed) {
  return [noise = Noise{seed}](int x, int y, std::uint8_t* pixel) mutable {
    pixel[kRed] = static_cast<std::uint8_t>(x + (noise.Next() & 31));
    pixel[kGreen] = static_cast<std::uint8_t>(y + (noise.Next() & 63));
    pixel[kBlue] = noise.Next();
    pixel[3] = noise.Next();  // unused: must play no part
  };
}

// Dark strokes on a light page, as text.
Painter Text() {
  return [noise = Noise{7}](int, int y, std::uint8_t* pixel) mutable {
    const bool ink = y % 16 < 10 && noise.Next() < 70;
    pixel[kRed] = pixel[kGreen] = ink ? 0x22 : 0xF4;
    pixel[kBlue] = ink ? 0x22 : 0xF2;
    pixel[3] = 0;
  };
}

// Bands of full red, green, blue, cyan, magenta, yellow, white and black.
Painter Bands() {
  return [](int x, int, std::uint8_t* pixel) {
    const int band = x / 12 % 8;
    pixel[kRed] = band & 1 ? 255 : 0;
    pixel[kGreen] = band & 2 ? 255 : 0;
    pixel[kBlue] = band & 4 ? 255 : 0;
    pixel[3] = 0;
  };
}

Painter Checker() {
  return [](int x, int y, std::uint8_t* pixel) {
    const std::uint8_t value = (x + y) % 2 ? 255 : 0;
    pixel[kRed] = pixel[kGreen] = pixel[kBlue] = value;
    pixel[3] = 0;
  };
}

const Picture kPictures[] = {
    {"GradientColour", 64, 48, JpegColour::kColour, Gradient, "1022:d8ca4403efacbfbb"},
    {"NoiseColourOddSize", 333, 217, JpegColour::kColour, [] { return NoiseOverGradient(1); },
     "46639:405b264736c8e025"},
    {"NoiseGreyOddSize", 333, 217, JpegColour::kGrey, [] { return NoiseOverGradient(2); }, "34720:23fe14d97c7c4cab"},
    {"TextColour", 160, 120, JpegColour::kColour, Text, "15640:1fcb27b17dfe68f4"},
    {"TextGrey", 160, 120, JpegColour::kGrey, Text, "15178:7fa5499bc06ccaf4"},
    {"BandsColour", 96, 64, JpegColour::kColour, Bands, "1787:940d85e1d6525dd4"},
    {"CheckerGreyTiny", 17, 9, JpegColour::kGrey, Checker, "437:266831852c993320"},
};

void PrintTo(const Picture& picture, std::ostream* out) { *out << picture.name; }

class JpegParity : public ::testing::TestWithParam<Picture> {};

TEST_P(JpegParity, GivesTheRecordedBytes) {
  const Picture& picture = GetParam();
  Frame frame = Paint(picture.width, picture.height, picture.painter());
  EXPECT_EQ(Fingerprint(EncodeJpeg(frame.View(), picture.colour)), picture.fingerprint);
}

INSTANTIATE_TEST_SUITE_P(Pictures, JpegParity, ::testing::ValuesIn(kPictures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelvar::capture
