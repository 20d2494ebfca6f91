#pragma once

#include <QImage>
#include <string>

#include "app/joincode/join_code_picture.h"

namespace pelvar::test {

// What zbarimg reads from the picture (its first symbol's text); empty when it
// finds no symbol. Throws std::runtime_error when the picture cannot be written.
std::string DecodeQr(const joincode::JoinCodePicture& picture);
std::string DecodeQr(const QImage& image);

}  // namespace pelvar::test
