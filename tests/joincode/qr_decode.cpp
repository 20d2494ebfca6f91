#include "tests/joincode/qr_decode.h"

#include <QString>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace pelvar::test {

std::string DecodeQr(const QImage& image) {
  TempDir folder;
  const std::string file = folder / "code.png";
  if (!image.save(QString::fromStdString(file), "PNG")) throw std::runtime_error("cannot write " + file);
  ChildProcess zbar({"/usr/bin/zbarimg", "--raw", "-q", file});
  const auto exit_code = zbar.WaitForExit();
  if (!exit_code || *exit_code != 0) return {};
  std::string text = zbar.Stdout();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace pelvar::test
