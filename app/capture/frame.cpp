/*
 * Frame owns a tightly packed buffer of four-byte pixels, which ByteCount checks and sizes, and
 * View lends that buffer as a FrameView with a stride of width times four bytes. DrawCursor and
 * BlankRightHalf work on any FrameView and reach each row through its stride, so they also take
 * views of pixels held elsewhere.
 */
#include "app/capture/frame.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pelvar::capture {

namespace {

// A 320 x 240 frame takes 320 * 240 * 4 = 307200 bytes; a negative side throws before any buffer
// is sized.
std::size_t ByteCount(int width, int height) {
  if (width < 0 || height < 0) throw std::invalid_argument("A frame cannot have a negative size");
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * kBytesPerPixel;
}

// x / 255 rounded to nearest, exact for every x from 0 to 255 * 255.
unsigned DivideBy255(unsigned x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

}  // namespace

Frame::Frame(int width, int height, std::uint8_t fill)
    : width_(width), height_(height), pixels_(ByteCount(width, height), fill) {}

void Frame::Resize(int width, int height) {
  // The size is checked and the buffer resized before width_ and height_ change, so a negative
  // size throws and leaves the frame as it was.
  pixels_.resize(ByteCount(width, height));
  width_ = width;
  height_ = height;
}

FrameView Frame::View() { return {pixels_.data(), width_, height_, static_cast<std::size_t>(width_) * kBytesPerPixel}; }

void DrawCursor(const FrameView& frame, const CursorImage& cursor, Point position) {
  if (position.x < 0 || position.y < 0 || position.x >= frame.width || position.y >= frame.height) return;
  if (cursor.width <= 0 || cursor.height <= 0 ||
      cursor.argb.size() != static_cast<std::size_t>(cursor.width) * static_cast<std::size_t>(cursor.height)) {
    return;
  }
  // 64-bit sums: a hostile hot spot cannot overflow the placement.
  const long long left = static_cast<long long>(position.x) - cursor.hot_x;
  const long long top = static_cast<long long>(position.y) - cursor.hot_y;
  // Example: a hot spot x of 5 at frame x 2 gives left -3, so drawing starts at image column 3; a
  // 32-wide image on a 100-wide frame gives end_column min(32, 103) = 32.
  const long long first_column = std::max(0LL, -left);
  const long long end_column = std::min<long long>(cursor.width, frame.width - left);
  const long long first_row = std::max(0LL, -top);
  const long long end_row = std::min<long long>(cursor.height, frame.height - top);

  for (long long image_y = first_row; image_y < end_row; ++image_y) {
    const std::uint32_t* source = cursor.argb.data() + image_y * cursor.width;
    std::uint8_t* target = frame.Row(static_cast<int>(top + image_y));
    for (long long image_x = first_column; image_x < end_column; ++image_x) {
      const std::uint32_t pixel = source[image_x];
      if (pixel == 0) continue;  // fully transparent
      // keep is 255 minus alpha. An opaque pixel keeps none of the screen and writes its own
      // channels. The unused fourth byte is never touched.
      const unsigned keep = 255 - (pixel >> 24);
      std::uint8_t* out = target + (left + image_x) * kBytesPerPixel;
      // Premultiplied "over": the image's channel plus what shows through.
      const auto blend = [keep](unsigned image, unsigned screen) {
        // DivideBy255 rounds to nearest: 65025 gives 255, 127 gives 0 and 128 gives 1; min caps
        // channels that exceed their alpha.
        return static_cast<std::uint8_t>(std::min(255u, image + DivideBy255(screen * keep)));
      };
      out[kRed] = blend((pixel >> 16) & 0xFF, out[kRed]);
      out[kGreen] = blend((pixel >> 8) & 0xFF, out[kGreen]);
      out[kBlue] = blend(pixel & 0xFF, out[kBlue]);
    }
  }
}

void BlankRightHalf(const FrameView& frame) {
  // Width 5 blanks columns 2 to 4; width 1 blanks its only column.
  const int first_blank = frame.width / 2;
  const std::size_t blank_bytes = static_cast<std::size_t>(frame.width - first_blank) * kBytesPerPixel;
  for (int y = 0; y < frame.height; ++y) {
    std::memset(frame.Row(y) + static_cast<std::size_t>(first_blank) * kBytesPerPixel, 0, blank_bytes);
  }
}

}  // namespace pelvar::capture
