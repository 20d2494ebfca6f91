// Display pixel formats converted into the frame's layout.
#include "app/capture/pixel_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "app/capture/frame.h"

namespace pelvar::capture {
namespace {

// One row of the conversion table: a source format, the raw bytes of two adjacent pixels in it,
// and the six channel values expected after conversion, red, green and blue of the first pixel and
// then of the second.
struct FormatCase {
  const char* what;
  PixelFormat format;
  std::vector<std::uint8_t> bytes;  // two pixels
  std::vector<int> expected;        // red, green, blue of both
};

TEST(PixelConverter, ReadsEveryTrueColourLayout) {
  // Worked example for the first case: the bytes 0x30, 0x20, 0x10, 0xAA read least significant
  // first give 0xAA102030, so the red mask 0xFF0000 yields 0x10, green 0x20 and blue 0x30, while
  // 0xAA lies outside every mask and is dropped. For 5-6-5, the bytes 0x10, 0x84 give 0x8410,
  // whose fields are red 16, green 32 and blue 16.
  const FormatCase cases[] = {
      {"32 bits, LSB first",
       {32, 0xFF0000, 0xFF00, 0xFF, false},
       {0x30, 0x20, 0x10, 0xAA, 0xFF, 0xFE, 0xFD, 0x00},
       {0x10, 0x20, 0x30, 0xFD, 0xFE, 0xFF}},
      {"32 bits, MSB first",
       {32, 0xFF0000, 0xFF00, 0xFF, true},
       {0xAA, 0x10, 0x20, 0x30, 0x00, 0xFD, 0xFE, 0xFF},
       {0x10, 0x20, 0x30, 0xFD, 0xFE, 0xFF}},
      {"24 bits packed", {24, 0xFF0000, 0xFF00, 0xFF, false}, {0x30, 0x20, 0x10, 1, 2, 3}, {0x10, 0x20, 0x30, 3, 2, 1}},
      // 5-6-5: 16 of 31 -> 132, 32 of 63 -> 130; full stays 255
      {"16 bits 5-6-5, LSB first",
       {16, 0xF800, 0x07E0, 0x001F, false},
       {0x10, 0x84, 0xFF, 0xFF},
       {132, 130, 132, 255, 255, 255}},
      {"16 bits 5-6-5, MSB first",
       {16, 0xF800, 0x07E0, 0x001F, true},
       {0x84, 0x10, 0xF8, 0x00},
       {132, 130, 132, 255, 0, 0}},
      // 10-10-10 keeps the top 8 bits: 1023 -> 255, 512 -> 128, 4 -> 1
      {"30 bits",
       {32, 0x3FF00000, 0xFFC00, 0x3FF, false},
       {0x04, 0x00, 0xF8, 0x3F, 0, 0, 0, 0},
       {255, 128, 1, 0, 0, 0}},
      // 3-3-2: 4 of 7 -> 146, 2 of 3 -> 170
      {"8 bits 3-3-2", {8, 0xE0, 0x1C, 0x03, false}, {0x92, 0xFF}, {146, 146, 170, 255, 255, 255}},
  };
  for (const FormatCase& c : cases) {
    const PixelConverter converter(c.format);
    // Two rows: the second repeats the first, after a padded stride.
    const std::size_t stride = c.bytes.size() + 3;
    std::vector<std::uint8_t> source(stride * 2, 0x55);
    std::memcpy(source.data(), c.bytes.data(), c.bytes.size());
    std::memcpy(source.data() + stride, c.bytes.data(), c.bytes.size());
    // The frame starts filled with 0xEE, so any pixel the converter failed to write would not
    // match the expected channels.
    Frame frame(2, 2, 0xEE);
    const FrameView view = frame.View();
    converter.Convert(source.data(), stride, view);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) {
        const std::uint8_t* pixel = view.Row(y) + x * kBytesPerPixel;
        // Only red, green and blue are compared, at the frame's own channel offsets. The fourth
        // byte of each frame pixel is left unchecked.
        EXPECT_EQ((std::vector<int>{pixel[kRed], pixel[kGreen], pixel[kBlue]}),
                  (std::vector<int>(c.expected.begin() + x * 3, c.expected.begin() + x * 3 + 3)))
            << c.what << ", pixel " << x << ", row " << y;
      }
    }
  }
  // Only 32 bits, least significant byte first, with red 0xFF0000, green 0xFF00 and blue 0xFF
  // counts as the frame's layout. The same masks in MSB order, or red and blue swapped, do not.
  EXPECT_FALSE(IsFrameLayout({32, 0xFF0000, 0xFF00, 0xFF, true}));
  EXPECT_FALSE(IsFrameLayout({32, 0xFF, 0xFF00, 0xFF0000, false}));
  EXPECT_TRUE(IsFrameLayout({32, 0xFF0000, 0xFF00, 0xFF, false}));
}

TEST(PixelConverter, RefusesFormatsItCannotRead) {
  const PixelFormat refused[] = {
      {12, 0xF00, 0xF0, 0xF, false},          // no such pixel size
      {32, 0, 0xFF00, 0xFF, false},           // a channel without bits
      {32, 0xF0F000, 0xFF, 0xF00, false},     // bits not contiguous
      {32, 0xFFFFFFFF, 0xFF00, 0xFF, false},  // a channel of 32 bits
  };
  // The refusal must come from the constructor itself, before any Convert call.
  for (const PixelFormat& format : refused) {
    EXPECT_THROW(PixelConverter{format}, std::runtime_error)
        << "bits " << format.bits_per_pixel << ", red mask " << format.red_mask;
  }
}

}  // namespace
}  // namespace pelvar::capture
