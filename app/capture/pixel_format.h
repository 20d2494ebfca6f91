#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/capture/frame.h"

namespace pelvar::capture {

// How a display lays out one pixel of its images (a true-colour visual).
struct PixelFormat {
  int bits_per_pixel = 32;  // 8, 16, 24 or 32
  std::uint32_t red_mask = 0xFF0000;
  std::uint32_t green_mask = 0x00FF00;
  std::uint32_t blue_mask = 0x0000FF;
  bool most_significant_byte_first = false;
};

// True when images in `format` already have the frame's byte order (blue,
// green, red, unused), so they can be used without conversion.
bool IsFrameLayout(const PixelFormat& format);

// Turns rows of pixels in one display format into frame pixels. Channels of
// fewer than 8 bits are widened to 8 by scaling (v x 255 / max, rounded), so
// full intensity stays 255; wider channels keep their 8 top bits.
class PixelConverter {
 public:
  // Throws std::runtime_error for a format it cannot read (an unknown pixel
  // size, an empty or non-contiguous colour mask, a channel over 16 bits).
  explicit PixelConverter(const PixelFormat& format);

  // Converts target.height rows of target.width pixels that start at
  // `source`, one row every `source_stride` bytes, into `target`.
  void Convert(const std::uint8_t* source, std::size_t source_stride, const FrameView& target) const;

 private:
  struct Channel {
    int shift = 0;
    std::uint32_t mask = 0;          // after the shift
    std::vector<std::uint8_t> to_8;  // channel value to 8-bit value
  };
  static Channel MakeChannel(std::uint32_t mask);

  PixelFormat format_;
  std::array<Channel, 3> channels_;  // red, green, blue
};

}  // namespace pelvar::capture
