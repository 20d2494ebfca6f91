// Built with -ffp-contract=off: a fused multiply-add would skip the rounding
// of the products and change some samples.
#include "app/capture/grey.h"

#include <bit>
#include <cfloat>
#include <cstring>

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

// The same steps on four pixels at once (GCC and Clang vector extensions: SSE2
// on x86-64, NEON on ARM), which keeps grey encoding cheaper than colour.
// Every lane does exactly the scalar operations, so the results are equal.
using U32x4 = std::uint32_t __attribute__((vector_size(16)));
using I32x4 = std::int32_t __attribute__((vector_size(16)));
using F32x4 = float __attribute__((vector_size(16)));

inline U32x4 Grey4(U32x4 pixels) {
  // A little-endian load of blue, green, red, unused gives 0xXXRRGGBB. Each
  // channel is widened by scaling its masked bits by 257 / 2^shift, an exact
  // float product, as v x 257 is.
  const F32x4 blue16 = __builtin_convertvector(reinterpret_cast<I32x4>(pixels & 0xFF), F32x4) * 257.0f;
  const F32x4 green16 = __builtin_convertvector(reinterpret_cast<I32x4>(pixels & 0xFF00), F32x4) * (257.0f / 256);
  const F32x4 red16 = __builtin_convertvector(reinterpret_cast<I32x4>(pixels & 0xFF0000), F32x4) * (257.0f / 65536);
  const F32x4 green_part = green16 * kGreenWeight;
  const F32x4 red_part = red16 * kRedWeight;
  const F32x4 blue_part = blue16 * kBlueWeight;
  const F32x4 sum = (green_part + red_part) + blue_part;
  // After adding the rounding shift the float's bits are 0x4B400000 + Y16.
  const F32x4 shifted = sum + kRoundingShift;
  const U32x4 y8 = (reinterpret_cast<U32x4>(shifted) - 0x4B400000u) >> 8;
  // Y16 is at most 65536 (white gives s = 65535.0005), so y8 is at most 256,
  // and taking y8 >> 8 away is the clamp to 65535 >> 8 = 255.
  return y8 - (y8 >> 8);
}

// Grey samples of 16 pixels. The pixels go into the lanes transposed (lane i
// of group k holds pixel 4i + k), so that one shift and or per group puts
// every sample into its byte of the output.
inline void Grey16(const std::uint8_t* pixels, std::uint8_t* grey) {
  U32x4 p0, p1, p2, p3;
  std::memcpy(&p0, pixels, sizeof p0);
  std::memcpy(&p1, pixels + 16, sizeof p1);
  std::memcpy(&p2, pixels + 32, sizeof p2);
  std::memcpy(&p3, pixels + 48, sizeof p3);
  const U32x4 low01 = __builtin_shufflevector(p0, p1, 0, 4, 1, 5);            // 0 4 1 5
  const U32x4 low23 = __builtin_shufflevector(p2, p3, 0, 4, 1, 5);            // 8 12 9 13
  const U32x4 high01 = __builtin_shufflevector(p0, p1, 2, 6, 3, 7);           // 2 6 3 7
  const U32x4 high23 = __builtin_shufflevector(p2, p3, 2, 6, 3, 7);           // 10 14 11 15
  const U32x4 column0 = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);    // 0 4 8 12
  const U32x4 column1 = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);    // 1 5 9 13
  const U32x4 column2 = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);  // 2 6 10 14
  const U32x4 column3 = __builtin_shufflevector(high01, high23, 2, 3, 6, 7);  // 3 7 11 15
  const U32x4 bytes = Grey4(column0) | Grey4(column1) << 8 | Grey4(column2) << 16 | Grey4(column3) << 24;
  std::memcpy(grey, &bytes, sizeof bytes);
}

}  // namespace

std::uint8_t GreySample(std::uint8_t red, std::uint8_t green, std::uint8_t blue) { return Grey(red, green, blue); }

void GreyRow(const std::uint8_t* pixels, std::uint8_t* grey, int width) {
  int x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; x + 16 <= width; x += 16) Grey16(pixels + x * kBytesPerPixel, grey + x);
  }
  for (; x < width; ++x) {
    const std::uint8_t* pixel = pixels + x * kBytesPerPixel;
    grey[x] = Grey(pixel[kRed], pixel[kGreen], pixel[kBlue]);
  }
}

}  // namespace pelvar::capture
