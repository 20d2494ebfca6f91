#include "app/capture/grey.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/capture/frame.h"

namespace pelvar::capture {
namespace {

struct GreyCase {
  int red, green, blue;
  int expected;
};

TEST(GreySample, GivesTheValuesOfTheSampleTable) {
  const GreyCase cases[] = {
      {255, 255, 255, 255}, {0, 0, 0, 0}, {255, 0, 0, 76}, {0, 255, 0, 150}, {0, 0, 255, 29}, {100, 150, 200, 141},
  };
  for (const GreyCase& c : cases) {
    EXPECT_EQ(GreySample(static_cast<std::uint8_t>(c.red), static_cast<std::uint8_t>(c.green),
                         static_cast<std::uint8_t>(c.blue)),
              c.expected)
        << "(" << c.red << ", " << c.green << ", " << c.blue << ")";
  }
}

TEST(GreySample, GivesEqualChannelsBack) {
  for (int v = 0; v < 256; ++v) {
    const auto value = static_cast<std::uint8_t>(v);
    EXPECT_EQ(GreySample(value, value, value), v);
  }
}

// The formula computed another way: a product of two floats, and a sum of two
// of these floats, are exact in double precision, so rounding each result to
// float once gives the single-precision result of that step, whatever the
// compiler makes of the expressions.
int ReferenceGrey(int red, int green, int blue) {
  const auto product = [](int channel, float weight) {
    return static_cast<float>(static_cast<double>(channel * 257) * static_cast<double>(weight));
  };
  const auto sum = [](float a, float b) { return static_cast<float>(static_cast<double>(a) + static_cast<double>(b)); };
  const float s = sum(sum(product(green, 0.587f), product(red, 0.299f)), product(blue, 0.114f));
  double y16 = std::nearbyint(static_cast<double>(s));  // the default mode: ties to even
  if (y16 > 65535.0) y16 = 65535.0;
  return static_cast<int>(y16) >> 8;
}

TEST(GreySample, MatchesTheFormulaForEveryColour) {
  // Every colour once, row by row as the encoder converts them.
  std::vector<std::uint8_t> row(256 * kBytesPerPixel);
  std::vector<std::uint8_t> grey(256);
  int mismatches = 0;
  for (int red = 0; red < 256 && mismatches < 10; ++red) {
    for (int green = 0; green < 256 && mismatches < 10; ++green) {
      for (int blue = 0; blue < 256; ++blue) {
        row[static_cast<std::size_t>(blue) * kBytesPerPixel + kRed] = static_cast<std::uint8_t>(red);
        row[static_cast<std::size_t>(blue) * kBytesPerPixel + kGreen] = static_cast<std::uint8_t>(green);
        row[static_cast<std::size_t>(blue) * kBytesPerPixel + kBlue] = static_cast<std::uint8_t>(blue);
      }
      GreyRow(row.data(), grey.data(), 256);
      for (int blue = 0; blue < 256; ++blue) {
        const int expected = ReferenceGrey(red, green, blue);
        const int single = GreySample(static_cast<std::uint8_t>(red), static_cast<std::uint8_t>(green),
                                      static_cast<std::uint8_t>(blue));
        if (grey[static_cast<std::size_t>(blue)] != expected || single != expected) {
          ADD_FAILURE() << "(" << red << ", " << green << ", " << blue << "): row "
                        << int{grey[static_cast<std::size_t>(blue)]} << ", sample " << single << ", formula "
                        << expected;
          ++mismatches;
        }
      }
    }
  }
}

TEST(GreyRow, GivesGreySampleForEveryPixelOfAnyWidth) {
  // Rows are done sixteen pixels at a time; the widths leave every remainder.
  for (int width = 0; width <= 40; ++width) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * kBytesPerPixel);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 97 + width * 31);
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) + 1, 0xAB);
    GreyRow(row.data(), grey.data(), width);
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* pixel = &row[static_cast<std::size_t>(x) * kBytesPerPixel];
      EXPECT_EQ(grey[static_cast<std::size_t>(x)], GreySample(pixel[kRed], pixel[kGreen], pixel[kBlue]))
          << "width " << width << ", pixel " << x;
    }
    EXPECT_EQ(grey.back(), 0xAB) << "width " << width << ": written past the row";
  }
}

}  // namespace
}  // namespace pelvar::capture
