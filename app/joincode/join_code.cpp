#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/joincode/join_code_picture.h"

namespace pelvar::joincode {

namespace {

using QrCodePtr = std::unique_ptr<QRcode, decltype(&QRcode_free)>;
using QrInputPtr = std::unique_ptr<QRinput, decltype(&QRinput_free)>;

// The ECI designator of UTF-8. Without it readers take 8-bit data for Latin-1
// or guess, and guess wrong on short texts.
constexpr unsigned kEciUtf8 = 26;

// Pixels per module for a symbol of `modules` modules across, quiet zone included.
int ModulePixels(int modules) { return kJoinCodeSide / (modules + 2 * kQuietZoneModules); }

bool IsAscii(const std::string& data) {
  for (const char c : data) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// libqrencode reports through errno on both systems (the C library's codes,
// not Windows' own), hence the generic category's text.
[[noreturn]] void ThrowEncoderError() {
  throw std::runtime_error("Unable to encode the join code: " + std::generic_category().message(errno));
}

// The raw symbol: ASCII text in the encoder's most compact mix of modes (and
// no ECI, which a few old readers show as garbage); other text as UTF-8 bytes
// announced by an ECI header. Null with errno ERANGE when no symbol holds it.
QRcode* EncodeRaw(const std::string& data, QRecLevel level) {
  if (IsAscii(data)) return QRcode_encodeString(data.c_str(), 0, level, QR_MODE_8, 1);
  QrInputPtr input(QRinput_new2(0, level), &QRinput_free);
  if (!input || QRinput_appendECIheader(input.get(), kEciUtf8) != 0 ||
      QRinput_append(input.get(), QR_MODE_8, static_cast<int>(data.size()),
                     reinterpret_cast<const unsigned char*>(data.data())) != 0) {
    ThrowEncoderError();
  }
  return QRcode_encodeInput(input.get());
}

// The smallest symbol for `data` at `level`, or nothing when the data does not
// fit any symbol at modules of kMinModulePixels.
std::optional<QrCodePtr> Encode(const std::string& data, QRecLevel level) {
  errno = 0;
  QrCodePtr code(EncodeRaw(data, level), &QRcode_free);
  if (!code) {
    if (errno == ERANGE) return std::nullopt;  // too long for the largest symbol
    ThrowEncoderError();
  }
  if (ModulePixels(code->width) < kMinModulePixels) return std::nullopt;
  return code;
}

JoinCodePicture Draw(const QRcode& code) {
  const int module = ModulePixels(code.width);
  const int offset = (kJoinCodeSide - code.width * module) / 2;
  JoinCodePicture picture{kJoinCodeSide, kJoinCodeSide,
                          std::vector<std::uint8_t>(static_cast<std::size_t>(kJoinCodeSide) * kJoinCodeSide, 255)};
  for (int row = 0; row < code.width; ++row) {
    for (int column = 0; column < code.width; ++column) {
      // Bit 0 of each byte tells whether the module is dark.
      if ((code.data[row * code.width + column] & 1) == 0) continue;
      for (int y = 0; y < module; ++y) {
        const std::size_t line = static_cast<std::size_t>(offset + row * module + y) * kJoinCodeSide;
        std::memset(picture.grey.data() + line + offset + column * module, 0, static_cast<std::size_t>(module));
      }
    }
  }
  return picture;
}

}  // namespace

JoinCodePicture DrawJoinCode(std::string_view utf8) {
  const std::string data(utf8);
  if (data.empty() || data.find('\0') != std::string::npos) return {};

  const std::optional<QrCodePtr> weakest = Encode(data, QR_ECLEVEL_L);
  if (!weakest) return {};
  const int module = ModulePixels((*weakest)->width);
  for (const QRecLevel level : {QR_ECLEVEL_H, QR_ECLEVEL_Q, QR_ECLEVEL_M}) {
    const std::optional<QrCodePtr> stronger = Encode(data, level);
    if (stronger && ModulePixels((*stronger)->width) == module) return Draw(**stronger);
  }
  return Draw(**weakest);
}

}  // namespace pelvar::joincode
