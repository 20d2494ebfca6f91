// The frame: the pointer drawn into it, the right half blanked.
#include "app/capture/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelvar::capture {
namespace {

// A frame inside a larger buffer: two spare pixels right of every row and a
// spare row below, all 0xEE, so that a write past the frame shows.
class GuardedFrame {
 public:
  // The stride is width + 2 pixels and there is one extra row; for width 8, each row holds 10
  // pixels. The frame's own pixels start as (10, 20, 30) and the guard bytes stay 0xEE.
  GuardedFrame(int width, int height)
      : width_(width), height_(height), buffer_(Stride() * static_cast<std::size_t>(height + 1), 0xEE) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) Set(x, y, 10, 20, 30);
    }
  }
  std::size_t Stride() const { return static_cast<std::size_t>(width_ + 2) * kBytesPerPixel; }
  // The view carries the padded stride, so code under test must step rows by the stride, not by
  // the width.
  FrameView View() { return {buffer_.data(), width_, height_, Stride()}; }
  void Set(int x, int y, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    std::uint8_t* pixel = Pixel(x, y);
    pixel[kRed] = red;
    pixel[kGreen] = green;
    pixel[kBlue] = blue;
    // The fourth byte is set as well, so frames built only through Set compare byte for byte.
    pixel[3] = 0;
  }
  std::vector<int> At(int x, int y) {
    const std::uint8_t* pixel = Pixel(x, y);
    return {pixel[kRed], pixel[kGreen], pixel[kBlue]};
  }
  // The whole buffer, guard bytes included, so comparing it catches a write outside the frame.
  const std::vector<std::uint8_t>& bytes() const { return buffer_; }

 private:
  std::uint8_t* Pixel(int x, int y) {
    return buffer_.data() + static_cast<std::size_t>(y) * Stride() + x * kBytesPerPixel;
  }
  int width_, height_;
  std::vector<std::uint8_t> buffer_;
};

// Packs the channels as 0xAARRGGBB.
constexpr std::uint32_t Argb(std::uint32_t alpha, std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
  return alpha << 24 | red << 16 | green << 8 | blue;
}

// Red is 100 + i and blue is i for row-major index i, so each drawn pixel shows which cursor pixel
// it came from.
CursorImage Opaque(int width, int height, int hot_x, int hot_y) {
  CursorImage cursor{width, height, hot_x, hot_y, {}};
  for (int i = 0; i < width * height; ++i) {
    cursor.argb.push_back(Argb(255, static_cast<std::uint32_t>(100 + i), 0, static_cast<std::uint32_t>(i)));
  }
  return cursor;
}

// A 3 x 2 image with its hot spot at (1, 1), drawn at (5, 6), puts its top-left pixel at (4, 5).
// Pixel i = y × 3 + x lands at (4 + x, 5 + y).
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

// A channel becomes the image's value plus screen × (255 − alpha) / 255, capped at 255. In the
// additive case, 80 + 200 = 280 is held at 255.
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

// On an 8 x 6 frame the image's top-left is the position minus the hot spot. For the left edge,
// (0, 2) − (1, 1) = (−1, 1), so columns 0–1 and rows 1–3 are drawn. A position outside the frame
// draws nothing, even where the image would reach in.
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
    // The cursor is opaque white, so each reached pixel becomes exactly (255, 255, 255).
    for (const Point& p : c.drawn) expected.Set(p.x, p.y, 255, 255, 255);
    DrawCursor(frame.View(),
               CursorImage{3, 3, c.hot_x, c.hot_y, std::vector<std::uint32_t>(9, Argb(255, 255, 255, 255))},
               c.position);
    EXPECT_EQ(frame.bytes(), expected.bytes()) << c.what;
  }
}

// A 4 x 4 image needs 16 pixels, but only 15 are given.
TEST(DrawCursor, DrawsNothingFromAnImageWithTooFewPixels) {
  GuardedFrame frame(8, 6);
  const GuardedFrame untouched(8, 6);
  DrawCursor(frame.View(), CursorImage{4, 4, 0, 0, std::vector<std::uint32_t>(15, Argb(255, 255, 0, 0))}, {1, 1});
  EXPECT_EQ(frame.bytes(), untouched.bytes());
}

// Blanking starts at column width / 2. Width 1 blanks column 0, and width 5 blanks columns 2–4.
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

}  // namespace
}  // namespace pelvar::capture
