// The join code read back by a QR reader (zbarimg), and the Qt window's
// QImage of it.
#include <gtest/gtest.h>

#include <string>

#include "app/joincode/join_code.h"
#include "tests/joincode/join_code_texts.h"
#include "tests/joincode/qr_decode.h"

namespace pelvar::joincode {
namespace {

using test::TextCase;

// Each case in test::kTexts runs both tests below, and the instantiation's lambda names them after
// TextCase::name.
class JoinCodeDecode : public testing::TestWithParam<TextCase> {};

// A null picture stops the test before zbarimg runs.
TEST_P(JoinCodeDecode, ReadsBackAsTheText) {
  const JoinCodePicture picture = DrawJoinCode(GetParam().text);
  ASSERT_FALSE(picture.IsNull());
  EXPECT_EQ(pelvar::test::DecodeQr(picture), GetParam().text);
}

// The sizes are asserted first because At(x, y) is read over the picture's own width and height.
// Every differing pixel is counted, not just the first.
TEST_P(JoinCodeDecode, QtImageHasThePicturesPixels) {
  const JoinCodePicture picture = DrawJoinCode(GetParam().text);
  const QImage image = RenderJoinCode(QString::fromStdString(GetParam().text));
  ASSERT_EQ(image.width(), picture.width);
  ASSERT_EQ(image.height(), picture.height);
  int differing = 0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) differing += qGray(image.pixel(x, y)) != picture.At(x, y);
  }
  EXPECT_EQ(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, JoinCodeDecode, testing::ValuesIn(test::kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// Same cases without a code as DrawJoinCode: empty text, 1200 letters, and text with an embedded
// NUL. The length 10 keeps the NUL and the "b" in the QString.
TEST(JoinCodeQt, NullImageWhereThereIsNoCode) {
  EXPECT_TRUE(RenderJoinCode("").isNull());
  EXPECT_TRUE(RenderJoinCode(QString(1200, 'a')).isNull());
  EXPECT_TRUE(RenderJoinCode(QString::fromUtf8("http://a\0b", 10)).isNull());
}

}  // namespace
}  // namespace pelvar::joincode
