// Built with -ffp-contract=off: a fused multiply-add would skip the rounding
// of the products and change some samples.
#include "app/capture/grey.h"

#include <cfloat>

#include "app/capture/frame.h"

static_assert(FLT_EVAL_METHOD == 0, "the grey formula needs every float operation rounded to single precision");

namespace pelvar::capture {

namespace {

constexpr float kRedWeight = 0.299f;
constexpr float kGreenWeight = 0.587f;
constexpr float kBlueWeight = 0.114f;

// Adding and taking away 1.5 x 2^23 rounds a float below 2^22 to an integer,
// ties to even, in the default rounding mode; and it vectorises, where a call
// of nearbyintf would not.
constexpr float kRoundingShift = 12582912.0f;

inline std::uint8_t Grey(unsigned red, unsigned green, unsigned blue) {
  const float red16 = static_cast<float>(red * 257u);  // exact: below 2^24
  const float green16 = static_cast<float>(green * 257u);
  const float blue16 = static_cast<float>(blue * 257u);
  const float green_part = green16 * kGreenWeight;
  const float red_part = red16 * kRedWeight;
  const float blue_part = blue16 * kBlueWeight;
  const float sum = (green_part + red_part) + blue_part;
  float rounded = sum + kRoundingShift;
  rounded -= kRoundingShift;
  unsigned y16 = static_cast<unsigned>(rounded);
  if (y16 > 65535u) y16 = 65535u;
  return static_cast<std::uint8_t>(y16 >> 8);
}

}  // namespace

std::uint8_t GreySample(std::uint8_t red, std::uint8_t green, std::uint8_t blue) { return Grey(red, green, blue); }

void GreyRow(const std::uint8_t* pixels, std::uint8_t* grey, int width) {
  for (int x = 0; x < width; ++x) {
    const std::uint8_t* pixel = pixels + x * kBytesPerPixel;
    grey[x] = Grey(pixel[kRed], pixel[kGreen], pixel[kBlue]);
  }
}

}  // namespace pelvar::capture
