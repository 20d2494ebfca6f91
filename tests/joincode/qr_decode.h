#pragma once

#include <QImage>
#include <string>

namespace pelvar::test {

// What zbarimg reads from `image` (its first symbol's text); empty when it
// finds no symbol. Throws std::runtime_error when the picture cannot be written.
std::string DecodeQr(const QImage& image);

}  // namespace pelvar::test
