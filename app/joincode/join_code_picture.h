#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pelvar::joincode {

// Side of the square picture that the window shows beside the settings.
inline constexpr int kJoinCodeSide = 192;

// Width of the white margin around the symbol, in modules; readers need four.
inline constexpr int kQuietZoneModules = 4;

// Smallest module, in pixels, that a phone camera still reads off a screen at
// a few metres. A text that would need smaller modules gets no code.
inline constexpr int kMinModulePixels = 2;

// A grey picture, row after row without padding: 0 is black, 255 white.
// Each window draws it its own way (a QImage, a GDI bitmap).
struct JoinCodePicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> grey;

  bool IsNull() const { return grey.empty(); }
  std::uint8_t At(int x, int y) const { return grey[static_cast<std::size_t>(y) * width + x]; }
};

// Draws `utf8` as a QR code into a kJoinCodeSide x kJoinCodeSide picture:
// black modules of a whole number of pixels each, the symbol centred, with at
// least kQuietZoneModules of white around it. Among the error correction
// levels it takes the strongest one that keeps the modules as large as the
// weakest level allows, so robustness never costs legibility.
// Returns a null picture when no code can be made: empty text, a text with a
// NUL character, or one too long for modules of kMinModulePixels. Throws
// std::runtime_error when the encoder fails for another reason (out of memory).
JoinCodePicture DrawJoinCode(std::string_view utf8);

}  // namespace pelvar::joincode
