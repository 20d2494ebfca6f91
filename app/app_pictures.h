#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <array>

#include "app/sharing_state.h"

namespace pelvar::app {

// Fill colours of the state pictures: red Stop, green Start, yellow Pause.
inline const std::array<QColor, 3> kStateColours = {QColor(237, 28, 36), QColor(34, 177, 76), QColor(255, 242, 0)};
inline const QColor kStateBorder(127, 127, 127);

// The 16 x 16 picture of a state: a solid square with a one-pixel grey border.
QPixmap StatePicture(int state);

// The three state pictures, indexed by state number.
std::array<QIcon, 3> StatePictures();

// The app's own logo at size x size pixels: a screen sending to viewers.
QPixmap Logo(int size);

}  // namespace pelvar::app
