#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelvar::capture {

// Every frame pixel takes four bytes in memory: blue, green, red and one unused
// byte. That is how an X server with 24-bit colour hands out its pixels on a
// little-endian machine, so a grab needs no conversion and libjpeg-turbo reads
// the rows as they are (JCS_EXT_BGRX).
inline constexpr int kBytesPerPixel = 4;
inline constexpr int kBlue = 0, kGreen = 1, kRed = 2;

struct Point {
  int x = 0;
  int y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

// A frame's pixels somewhere in memory, rows from top to bottom. A view owns
// nothing: its owner says how long it stays valid.
struct FrameView {
  std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::size_t stride = 0;  // bytes from the start of one row to the next

  std::uint8_t* Row(int y) const { return pixels + static_cast<std::size_t>(y) * stride; }
};

// A frame that owns its pixels (rows without padding).
class Frame {
 public:
  Frame() = default;
  // A width x height frame with every byte set to `fill` (0: black).
  Frame(int width, int height, std::uint8_t fill = 0);

  // Makes the frame width x height; the pixels' values are unspecified after.
  void Resize(int width, int height);
  FrameView View();

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

// The pointer's image as the display shows it: premultiplied ARGB pixels
// (alpha in the top byte), row after row, and its hot spot, the pixel of the
// image that sits on the pointer's position.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hot_x = 0;
  int hot_y = 0;
  std::vector<std::uint32_t> argb;

  friend bool operator==(const CursorImage&, const CursorImage&) = default;
};

// Blends `cursor` into `frame` with its hot spot on `position` (frame
// coordinates), clipped to the frame. A position outside the frame (the
// pointer is on another display) draws nothing. An image whose pixel count
// does not match its size draws nothing either.
void DrawCursor(const FrameView& frame, const CursorImage& cursor, Point position);

// Makes columns width div 2 to width - 1 black; the frame keeps its size.
void BlankRightHalf(const FrameView& frame);

}  // namespace pelvar::capture
