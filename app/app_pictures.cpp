/*
 * Draws the app's pictures with QPainter on QImage buffers and turns them into QPixmaps: state
 * squares coloured from kStateColours, icons made from those squares, and a logo drawn in a
 * 192-unit design scaled to any size.
 */
#include "app/app_pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace pelvar::app {

QPixmap StatePicture(int state) {
  QImage image(16, 16, QImage::Format_RGB32);
  image.fill(kStateBorder);
  QPainter painter(&image);
  // kStateColours.at throws std::out_of_range for a state outside 0 to 2; the 14 x 14 fill at (1,
  // 1) leaves a one-pixel frame of the border colour that fill() put on the whole image.
  painter.fillRect(1, 1, 14, 14, kStateColours.at(static_cast<size_t>(state)));
  painter.end();
  return QPixmap::fromImage(image);
}

std::array<QIcon, 3> StatePictures() {
  return {QIcon(StatePicture(kStop)), QIcon(StatePicture(kStart)), QIcon(StatePicture(kPause))};
}

QPixmap Logo(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Every coordinate below is in a 192 x 192 design: for size 48 the scale is 0.25, so the
  // 184-unit tile becomes 46 pixels.
  painter.scale(size / 192.0, size / 192.0);

  // Rounded tile in the app's blue.
  QLinearGradient tile(0, 0, 0, 192);
  tile.setColorAt(0, QColor(38, 120, 206));
  tile.setColorAt(1, QColor(18, 70, 140));
  painter.setPen(Qt::NoPen);
  painter.setBrush(tile);
  painter.drawRoundedRect(QRectF(4, 4, 184, 184), 28, 28);

  // The shared screen on its stand.
  painter.setBrush(QColor(245, 248, 252));
  painter.drawRoundedRect(QRectF(34, 52, 124, 82), 8, 8);
  painter.setBrush(QColor(34, 177, 76));
  painter.drawRect(QRectF(42, 60, 108, 66));
  painter.setBrush(QColor(245, 248, 252));
  painter.drawRect(QRectF(88, 134, 16, 16));
  painter.drawRoundedRect(QRectF(64, 148, 64, 10), 4, 4);

  // Waves going out to the viewers.
  QPen wave(QColor(255, 242, 0), 7, Qt::SolidLine, Qt::RoundCap);
  painter.setPen(wave);
  painter.setBrush(Qt::NoBrush);
  for (int ring = 0; ring < 3; ++ring) {
    const double radius = 12 + ring * 13;
    // Qt measures angles in sixteenths of a degree, so each arc runs from 30 to 150 degrees around
    // (96, 93), with radii 12, 25 and 38.
    painter.drawArc(QRectF(96 - radius, 93 - radius, 2 * radius, 2 * radius), 30 * 16, 120 * 16);
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(255, 242, 0));
  painter.drawEllipse(QPointF(96, 98), 6, 6);
  painter.end();
  return QPixmap::fromImage(image);
}

}  // namespace pelvar::app
