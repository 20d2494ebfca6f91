// The state pictures of the tray, its menu and the window's icon.
#include "app/app_pictures.h"

#include <gtest/gtest.h>

#include <QImage>

#include "tests/app/qt_screen.h"

namespace pelvar::app {
namespace {

TEST(StatePicture, IsASquareOfTheStateColourWithAGreyBorder) {
  test::TestDisplay();  // pictures need the application object
  const QColor fills[] = {QColor(237, 28, 36), QColor(34, 177, 76), QColor(255, 242, 0)};
  for (const int state : {kStop, kStart, kPause}) {
    const QImage picture = StatePicture(state).toImage();
    ASSERT_EQ(picture.size(), QSize(16, 16));
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const bool border = x == 0 || y == 0 || x == 15 || y == 15;
        ASSERT_EQ(picture.pixelColor(x, y), border ? QColor(127, 127, 127) : fills[state])
            << "state " << state << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace pelvar::app
