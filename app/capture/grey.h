#pragma once

#include <cstdint>

namespace pelvar::capture {

// The grey sample of one pixel. Each channel is widened to 16 bits (v x 257),
// s = (G16 x 0.587 + R16 x 0.299) + B16 x 0.114 is summed in IEEE single
// precision with every product and sum rounded in that order, rounded to an
// integer with ties to even, held at 65535 at most, and shifted right by 8.
// Equal channels give their own value back.
std::uint8_t GreySample(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// GreySample of each of `width` frame pixels (blue, green, red, unused byte).
void GreyRow(const std::uint8_t* pixels, std::uint8_t* grey, int width);

}  // namespace pelvar::capture
