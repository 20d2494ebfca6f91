#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <array>

#include "app/sharing_state.h"
#include "app/state_colours.h"

namespace pelvar::app {

// Fill colours of the state pictures: red Stop, green Start, yellow Pause.
inline const std::array<QColor, 3> kStateColours = {
    QColor(kStateFill[0].red, kStateFill[0].green, kStateFill[0].blue),
    QColor(kStateFill[1].red, kStateFill[1].green, kStateFill[1].blue),
    QColor(kStateFill[2].red, kStateFill[2].green, kStateFill[2].blue)};
inline const QColor kStateBorder(kStateFrame.red, kStateFrame.green, kStateFrame.blue);

// The 16 x 16 picture of a state: a solid square with a one-pixel grey border.
QPixmap StatePicture(int state);

// The three state pictures, indexed by state number.
std::array<QIcon, 3> StatePictures();

// The app's own logo at size x size pixels: a screen sending to viewers.
QPixmap Logo(int size);

}  // namespace pelvar::app
