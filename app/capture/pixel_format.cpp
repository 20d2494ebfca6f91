/*
 * Reads pixels of a true-colour display format and rewrites them as frame pixels. The converter
 * checks the format once, when it is constructed. It builds one lookup table per colour channel
 * that maps every channel value to an 8-bit value. Convert then only assembles each pixel's bytes
 * into an integer, shifts and masks out each channel and looks it up. IsFrameLayout tells when the
 * bytes already match the frame and need no conversion.
 */
#include "app/capture/pixel_format.h"

#include <bit>
#include <stdexcept>
#include <string>

namespace pelvar::capture {

namespace {

// Assembles one pixel in the display's byte order: the bytes 0x11 0x22 0x33 give 0x112233 when the
// most significant byte comes first and 0x332211 otherwise.
std::uint32_t ReadPixel(const std::uint8_t* bytes, int bytes_per_pixel, bool most_significant_first) {
  std::uint32_t value = 0;
  if (most_significant_first) {
    for (int i = 0; i < bytes_per_pixel; ++i) value = (value << 8) | bytes[i];
  } else {
    for (int i = bytes_per_pixel - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  }
  return value;
}

}  // namespace

bool IsFrameLayout(const PixelFormat& format) {
  return format.bits_per_pixel == 32 && format.red_mask == 0xFF0000 && format.green_mask == 0x00FF00 &&
         format.blue_mask == 0x0000FF && !format.most_significant_byte_first;
}

PixelConverter::Channel PixelConverter::MakeChannel(std::uint32_t mask) {
  if (mask == 0) throw std::runtime_error("Unsupported screen format: a colour channel has no bits");
  Channel channel;
  // A 16-bit red mask of 0xF800 gives shift 11 and mask 0x1F (5 bits); the check below then
  // requires the mask to equal 2^bits - 1, so 0x1F passes and 0x1B would not.
  channel.shift = std::countr_zero(mask);
  channel.mask = mask >> channel.shift;
  const int bits = std::popcount(channel.mask);
  // The limit bounds the lookup table at 65536 entries.
  if (bits > 16) throw std::runtime_error("Unsupported screen format: a colour channel of over 16 bits");
  if (channel.mask != (std::uint32_t{1} << bits) - 1) {
    throw std::runtime_error("Unsupported screen format: a colour channel's bits are not contiguous");
  }
  channel.to_8.resize(std::size_t{1} << bits);
  const std::uint32_t max = channel.mask;
  for (std::uint32_t value = 0; value <= max; ++value) {
    // For 5 bits, max is 31: value 31 gives (7905 + 15) / 31 = 255 and value 16 gives (4080 + 15)
    // / 31 = 132; a 10-bit channel keeps its top 8 bits (value >> 2).
    channel.to_8[value] = static_cast<std::uint8_t>(bits >= 8 ? value >> (bits - 8) : (value * 255 + max / 2) / max);
  }
  return channel;
}

PixelConverter::PixelConverter(const PixelFormat& format) : format_(format) {
  switch (format.bits_per_pixel) {
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      throw std::runtime_error("Unsupported screen format: " + std::to_string(format.bits_per_pixel) +
                               " bits per pixel");
  }
  // The order red, green, blue matches the indices Convert reads.
  channels_ = {MakeChannel(format.red_mask), MakeChannel(format.green_mask), MakeChannel(format.blue_mask)};
}

void PixelConverter::Convert(const std::uint8_t* source, std::size_t source_stride, const FrameView& target) const {
  const int bytes_per_pixel = format_.bits_per_pixel / 8;
  const Channel& red = channels_[0];
  const Channel& green = channels_[1];
  const Channel& blue = channels_[2];
  for (int y = 0; y < target.height; ++y) {
    // Source rows may be padded past their pixels, so each row starts at its own stride offset
    // rather than right after the previous one.
    const std::uint8_t* in = source + static_cast<std::size_t>(y) * source_stride;
    std::uint8_t* out = target.Row(y);
    for (int x = 0; x < target.width; ++x, in += bytes_per_pixel, out += kBytesPerPixel) {
      const std::uint32_t pixel = ReadPixel(in, bytes_per_pixel, format_.most_significant_byte_first);
      out[kRed] = red.to_8[(pixel >> red.shift) & red.mask];
      out[kGreen] = green.to_8[(pixel >> green.shift) & green.mask];
      out[kBlue] = blue.to_8[(pixel >> blue.shift) & blue.mask];
      // The frame's fourth byte is unused and is always written as 0.
      out[3] = 0;
    }
  }
}

}  // namespace pelvar::capture
