#pragma once

// The colours of the sharing state pictures, without a toolkit: each window
// draws its 16 x 16 pictures from these (a solid square with a one-pixel
// border).

#include <array>
#include <cstdint>

namespace pelvar::app {

struct Rgb {
  std::uint8_t red, green, blue;
};

// Fill colours by state number: red Stop, green Start, yellow Pause.
inline constexpr std::array<Rgb, 3> kStateFill = {Rgb{237, 28, 36}, Rgb{34, 177, 76}, Rgb{255, 242, 0}};
inline constexpr Rgb kStateFrame{127, 127, 127};

}  // namespace pelvar::app
