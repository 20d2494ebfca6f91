/*
 * Turns a join code picture into text by saving it as a binary PGM in a temporary folder and
 * running zbarimg on that file. The QImage overload converts the image to 8-bit grey, copies it
 * into a JoinCodePicture and hands that to the first overload. A failed write throws, while any
 * zbarimg failure gives an empty string.
 */
#include "tests/joincode/qr_decode.h"

#include <fstream>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace pelvar::test {

std::string DecodeQr(const joincode::JoinCodePicture& picture) {
  TempDir folder;
  const std::string file = folder / "code.pgm";
  {
    // A binary PGM: the plainest grey picture file zbarimg reads.
    std::ofstream out(file, std::ios::binary);
    // Header of magic, width, height and maximum grey 255, then one raw byte per pixel in row
    // order, the same layout as grey.
    out << "P5\n" << picture.width << ' ' << picture.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(picture.grey.data()), static_cast<std::streamsize>(picture.grey.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + file);
  }
  ChildProcess zbar({"/usr/bin/zbarimg", "--raw", "-q", file});
  const auto exit_code = zbar.WaitForExit();
  // Text is returned only when zbarimg exits normally with code 0.
  if (!exit_code || *exit_code != 0) return {};
  std::string text = zbar.Stdout();
  // With --raw zbarimg ends the text with one newline, and only that one is dropped.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string DecodeQr(const QImage& image) {
  const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
  joincode::JoinCodePicture picture{grey.width(), grey.height(), {}};
  picture.grey.reserve(static_cast<std::size_t>(grey.width()) * grey.height());
  for (int y = 0; y < grey.height(); ++y) {
    const uchar* line = grey.constScanLine(y);
    // QImage rows may be padded past the width, so each row is copied on its own, width bytes at a
    // time.
    picture.grey.insert(picture.grey.end(), line, line + grey.width());
  }
  return DecodeQr(picture);
}

}  // namespace pelvar::test
