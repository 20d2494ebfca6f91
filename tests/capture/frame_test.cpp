#include "app/capture/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "app/capture/pixel_format.h"

namespace pelvar::capture {
namespace {

// A frame inside a larger buffer: two spare pixels right of every row and a
// spare row below, all 0xEE, so that a write past the frame shows.
class GuardedFrame {
 public:
  GuardedFrame(int width, int height)
      : width_(width), height_(height), buffer_(Stride() * static_cast<std::size_t>(height + 1), 0xEE) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) Set(x, y, 10, 20, 30);
    }
  }
  std::size_t Stride() const { return static_cast<std::size_t>(width_ + 2) * kBytesPerPixel; }
  FrameView View() { return {buffer_.data(), width_, height_, Stride()}; }
  void Set(int x, int y, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    std::uint8_t* pixel = Pixel(x, y);
    pixel[kRed] = red;
    pixel[kGreen] = green;
    pixel[kBlue] = blue;
    pixel[3] = 0;
  }
  std::vector<int> At(int x, int y) {
    const std::uint8_t* pixel = Pixel(x, y);
    return {pixel[kRed], pixel[kGreen], pixel[kBlue]};
  }
  const std::vector<std::uint8_t>& bytes() const { return buffer_; }

 private:
  std::uint8_t* Pixel(int x, int y) {
    return buffer_.data() + static_cast<std::size_t>(y) * Stride() + x * kBytesPerPixel;
  }
  int width_, height_;
  std::vector<std::uint8_t> buffer_;
};

constexpr std::uint32_t Argb(std::uint32_t alpha, std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
  return alpha << 24 | red << 16 | green << 8 | blue;
}

CursorImage Opaque(int width, int height, int hot_x, int hot_y) {
  CursorImage cursor{width, height, hot_x, hot_y, {}};
  for (int i = 0; i < width * height; ++i) {
    cursor.argb.push_back(Argb(255, static_cast<std::uint32_t>(100 + i), 0, static_cast<std::uint32_t>(i)));
  }
  return cursor;
}

TEST(DrawCursor, PutsTheHotSpotOnThePosition) {
  GuardedFrame frame(20, 16);
  GuardedFrame expected(20, 16);
  const CursorImage cursor = Opaque(3, 2, 1, 1);
  DrawCursor(frame.View(), cursor, {5, 6});
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const int i = y * 3 + x;
      expected.Set(4 + x, 5 + y, static_cast<std::uint8_t>(100 + i), 0, static_cast<std::uint8_t>(i));
    }
  }
  EXPECT_EQ(frame.bytes(), expected.bytes());
}

struct BlendCase {
  const char* what;
  std::uint32_t cursor_pixel;
  std::vector<int> screen;
  std::vector<int> expected;
};

TEST(DrawCursor, BlendsPremultipliedPixels) {
  const BlendCase cases[] = {
      {"opaque", Argb(255, 1, 2, 3), {200, 100, 50}, {1, 2, 3}},
      {"transparent", 0, {200, 100, 50}, {200, 100, 50}},
      // image + screen x (255 - 128) / 255, rounded: 200 -> 99.6, 100 -> 49.8, 50 -> 24.9
      {"half transparent", Argb(128, 100, 50, 0), {200, 100, 50}, {200, 100, 25}},
      {"additive, held at 255", Argb(0, 80, 0, 0), {200, 100, 50}, {255, 100, 50}},
  };
  for (const BlendCase& c : cases) {
    GuardedFrame frame(4, 4);
    frame.Set(2, 2, static_cast<std::uint8_t>(c.screen[0]), static_cast<std::uint8_t>(c.screen[1]),
              static_cast<std::uint8_t>(c.screen[2]));
    DrawCursor(frame.View(), CursorImage{1, 1, 0, 0, {c.cursor_pixel}}, {2, 2});
    EXPECT_EQ(frame.At(2, 2), c.expected) << c.what;
  }
}

struct ClipCase {
  const char* what;
  Point position;
  int hot_x, hot_y;
  std::vector<Point> drawn;  // frame pixels the 3 x 3 image reaches
};

TEST(DrawCursor, ClipsAtTheEdgesAndDrawsNothingForAPositionOutside) {
  const ClipCase cases[] = {
      {"bottom-right corner", {7, 5}, 0, 0, {{7, 5}}},
      {"top-left corner, hot spot at the image's end", {0, 0}, 2, 2, {{0, 0}}},
      {"left edge", {0, 2}, 1, 1, {{0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}}},
      {"left of the frame, image reaching in", {-1, 2}, 0, 0, {}},
      {"right of the frame", {8, 2}, 2, 0, {}},
      {"below the frame, image reaching in", {3, 6}, 0, 2, {}},
      {"above the frame", {3, -1}, 0, 0, {}},
  };
  for (const ClipCase& c : cases) {
    GuardedFrame frame(8, 6);
    GuardedFrame expected(8, 6);
    for (const Point& p : c.drawn) expected.Set(p.x, p.y, 255, 255, 255);
    DrawCursor(frame.View(),
               CursorImage{3, 3, c.hot_x, c.hot_y, std::vector<std::uint32_t>(9, Argb(255, 255, 255, 255))},
               c.position);
    EXPECT_EQ(frame.bytes(), expected.bytes()) << c.what;
  }
}

TEST(DrawCursor, DrawsNothingFromAnImageWithTooFewPixels) {
  GuardedFrame frame(8, 6);
  const GuardedFrame untouched(8, 6);
  DrawCursor(frame.View(), CursorImage{4, 4, 0, 0, std::vector<std::uint32_t>(15, Argb(255, 255, 0, 0))}, {1, 1});
  EXPECT_EQ(frame.bytes(), untouched.bytes());
}

TEST(BlankRightHalf, BlanksFromWidthDivTwo) {
  for (int width : {1, 2, 5, 6}) {
    GuardedFrame frame(width, 3);
    GuardedFrame expected(width, 3);
    for (int y = 0; y < 3; ++y) {
      for (int x = width / 2; x < width; ++x) expected.Set(x, y, 0, 0, 0);
    }
    BlankRightHalf(frame.View());
    EXPECT_EQ(frame.bytes(), expected.bytes()) << "width " << width;
  }
}

struct FormatCase {
  const char* what;
  PixelFormat format;
  std::vector<std::uint8_t> bytes;  // two pixels
  std::vector<int> expected;        // red, green, blue of both
};

TEST(PixelConverter, ReadsEveryTrueColourLayout) {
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
    Frame frame(2, 2, 0xEE);
    const FrameView view = frame.View();
    converter.Convert(source.data(), stride, view);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) {
        const std::uint8_t* pixel = view.Row(y) + x * kBytesPerPixel;
        EXPECT_EQ((std::vector<int>{pixel[kRed], pixel[kGreen], pixel[kBlue]}),
                  (std::vector<int>(c.expected.begin() + x * 3, c.expected.begin() + x * 3 + 3)))
            << c.what << ", pixel " << x << ", row " << y;
      }
    }
  }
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
  for (const PixelFormat& format : refused) {
    EXPECT_THROW(PixelConverter{format}, std::runtime_error)
        << "bits " << format.bits_per_pixel << ", red mask " << format.red_mask;
  }
}

}  // namespace
}  // namespace pelvar::capture
