#pragma once

// The join code for the Qt window: DrawJoinCode's picture as a QImage.
// Header only, so the join code library itself needs no Qt.

#include <QImage>
#include <QString>
#include <cstring>

#include "app/joincode/join_code_picture.h"

namespace pelvar::joincode {

// DrawJoinCode of `text` (as UTF-8) as an 8-bit grey QImage; a null QImage
// where DrawJoinCode gives a null picture.
inline QImage RenderJoinCode(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  const JoinCodePicture picture = DrawJoinCode(std::string_view(utf8.constData(), utf8.size()));
  if (picture.IsNull()) return {};
  QImage image(picture.width, picture.height, QImage::Format_Grayscale8);
  for (int y = 0; y < picture.height; ++y) {
    // QImage pads its rows to 4 bytes: copied row by row.
    std::memcpy(image.scanLine(y), picture.grey.data() + static_cast<std::size_t>(y) * picture.width,
                static_cast<std::size_t>(picture.width));
  }
  return image;
}

}  // namespace pelvar::joincode
