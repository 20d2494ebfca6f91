// The join code's picture on both builds: size, whole modules, quiet zone,
// centring, the cases without a code, and the same pixels as the Linux build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>

#include "app/joincode/join_code_picture.h"
#include "tests/joincode/join_code_texts.h"

namespace pelvar::joincode {
namespace {

using test::TextCase;

// Where the dark modules lie, and how large they are, read off the picture.
struct Geometry {
  int left = -1, top = -1, right = -1, bottom = -1;  // bounding box of the dark pixels
  int module = 0;  // pixels per module, from the top-left finder pattern (7 modules wide)
};

Geometry Measure(const JoinCodePicture& picture) {
  Geometry g;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      if (picture.At(x, y) >= 128) continue;
      if (g.left < 0 || x < g.left) g.left = x;
      if (g.top < 0) g.top = y;
      g.right = std::max(g.right, x);
      g.bottom = y;
    }
  }
  if (g.left < 0) {
    ADD_FAILURE() << "no dark pixel";
    return g;
  }
  int run = 0;
  while (g.left + run < picture.width && picture.At(g.left + run, g.top) < 128) ++run;
  g.module = run / 7;
  EXPECT_EQ(run % 7, 0) << "finder pattern of " << run << " pixels";
  return g;
}

std::string Hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << std::setw(16) << std::setfill('0') << value;
  return out.str();
}

class JoinCodeText : public testing::TestWithParam<TextCase> {};

TEST_P(JoinCodeText, WholeModulesCentredInAQuietZone) {
  const JoinCodePicture picture = DrawJoinCode(GetParam().text);
  ASSERT_FALSE(picture.IsNull());
  ASSERT_EQ(picture.width, kJoinCodeSide);
  ASSERT_EQ(picture.height, kJoinCodeSide);
  ASSERT_EQ(picture.grey.size(), static_cast<std::size_t>(kJoinCodeSide) * kJoinCodeSide);
  EXPECT_TRUE(std::all_of(picture.grey.begin(), picture.grey.end(), [](std::uint8_t p) { return p == 0 || p == 255; }))
      << "only black and white";

  const Geometry g = Measure(picture);
  ASSERT_GE(g.module, kMinModulePixels);
  const int width = g.right - g.left + 1, height = g.bottom - g.top + 1;
  EXPECT_EQ(width, height);
  EXPECT_EQ(width % g.module, 0) << "symbol of " << width << " pixels, modules of " << g.module;
  // Centred: the margins differ by at most the one pixel that an odd leftover gives.
  const int right_margin = kJoinCodeSide - 1 - g.right, bottom_margin = kJoinCodeSide - 1 - g.bottom;
  EXPECT_LE(std::abs(g.left - right_margin), 1);
  EXPECT_LE(std::abs(g.top - bottom_margin), 1);
  EXPECT_GE(std::min({g.left, g.top, right_margin, bottom_margin}), kQuietZoneModules * g.module);
}

// The Linux build's picture is read back by a QR reader (join_code_decode_test.cpp);
// the digest carries it to the Windows build.
TEST_P(JoinCodeText, SamePixelsAsTheLinuxBuild) {
  EXPECT_EQ(Hex(test::PictureDigest(DrawJoinCode(GetParam().text))), Hex(GetParam().digest));
}

INSTANTIATE_TEST_SUITE_P(Texts, JoinCodeText, testing::ValuesIn(test::kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JoinCode, TypicalAddressGetsLargeModules) {
  // The address the window shows most of the time must stay readable from the back of a room.
  const Geometry g = Measure(DrawJoinCode("http://192.168.100.200:65535"));
  EXPECT_GE(g.module, 5);
}

TEST(JoinCode, NoCodeForEmptyTextOrTextTooLongForReadableModules) {
  EXPECT_TRUE(DrawJoinCode("").IsNull());
  EXPECT_TRUE(DrawJoinCode(std::string(3000, 'a')).IsNull());  // beyond any QR symbol
  EXPECT_TRUE(DrawJoinCode(std::string(1200, 'a')).IsNull());  // a symbol exists, but with 1-pixel modules
  EXPECT_TRUE(DrawJoinCode(std::string("http://a\0b", 10)).IsNull());
}

}  // namespace
}  // namespace pelvar::joincode
