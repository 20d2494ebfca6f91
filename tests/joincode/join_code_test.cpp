#include "app/joincode/join_code.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/joincode/qr_decode.h"

namespace pelvar::joincode {
namespace {

using test::DecodeQr;

// Where the dark modules lie, and how large they are, read off the picture.
struct Geometry {
  int left = -1, top = -1, right = -1, bottom = -1;  // bounding box of the dark pixels
  int module = 0;  // pixels per module, from the top-left finder pattern (7 modules wide)
};

Geometry Measure(const QImage& image) {
  Geometry g;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qGray(image.pixel(x, y)) >= 128) continue;
      if (g.left < 0 || x < g.left) g.left = x;
      if (g.top < 0) g.top = y;
      g.right = std::max(g.right, x);
      g.bottom = y;
    }
  }
  int run = 0;
  while (g.left + run < image.width() && qGray(image.pixel(g.left + run, g.top)) < 128) ++run;
  g.module = run / 7;
  EXPECT_EQ(run % 7, 0) << "finder pattern of " << run << " pixels";
  return g;
}

struct TextCase {
  const char* name;
  std::string text;
};
void PrintTo(const TextCase& text_case, std::ostream* out) { *out << text_case.name; }

class JoinCodeText : public testing::TestWithParam<TextCase> {};

TEST_P(JoinCodeText, DecodesToTheTextWithAWholeModuleSizeAndAQuietZone) {
  const std::string& text = GetParam().text;
  const QImage image = RenderJoinCode(QString::fromStdString(text));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), kJoinCodeSide);
  EXPECT_EQ(image.height(), kJoinCodeSide);
  EXPECT_EQ(DecodeQr(image), text);

  const Geometry g = Measure(image);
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

INSTANTIATE_TEST_SUITE_P(Texts, JoinCodeText,
                         testing::Values(TextCase{"NetworkAddress", "http://192.168.1.23:8080"},
                                         TextCase{"Loopback", "http://127.0.0.1:1"},
                                         TextCase{"LongestIpv4Address", "http://255.255.255.255:65535"},
                                         TextCase{"LongText", "http://10.0.0.7:8080/?a=" + std::string(200, 'x')},
                                         // Characters outside ASCII travel as UTF-8.
                                         TextCase{"Utf8",
                                                  "http://klassenzimmer-\xC3\xBC"
                                                  "ber.local:8080"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JoinCode, TypicalAddressGetsLargeModules) {
  // The address the window shows most of the time must stay readable from the back of a room.
  const Geometry g = Measure(RenderJoinCode("http://192.168.100.200:65535"));
  EXPECT_GE(g.module, 5);
}

TEST(JoinCode, NoCodeForEmptyTextOrTextTooLongForReadableModules) {
  EXPECT_TRUE(RenderJoinCode("").isNull());
  EXPECT_TRUE(RenderJoinCode(QString(3000, 'a')).isNull());  // beyond any QR symbol
  EXPECT_TRUE(RenderJoinCode(QString(1200, 'a')).isNull());  // a symbol exists, but with 1-pixel modules
  EXPECT_TRUE(RenderJoinCode(QString::fromUtf8("http://a\0b", 10)).isNull());
}

}  // namespace
}  // namespace pelvar::joincode
