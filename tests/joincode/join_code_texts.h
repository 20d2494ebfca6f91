#pragma once

// The texts the join code is tested with on both builds, and a digest of the
// picture the Linux build draws for each: the Windows build (its own
// libqrencode, cross-built) must draw the very same pixels.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "app/joincode/join_code_picture.h"

namespace pelvar::joincode::test {

struct TextCase {
  const char* name;
  std::string text;
  std::uint64_t digest;  // PictureDigest of DrawJoinCode(text) on Linux
};
inline void PrintTo(const TextCase& text_case, std::ostream* out) { *out << text_case.name; }

inline const std::vector<TextCase> kTexts = {
    {"NetworkAddress", "http://192.168.1.23:8080", 0xb1cfe5ad8e7ed8d8u},
    {"Loopback", "http://127.0.0.1:1", 0x330aea387e797cb5u},
    {"LongestIpv4Address", "http://255.255.255.255:65535", 0xf365e539efe313b8u},
    {"LongText", "http://10.0.0.7:8080/?a=" + std::string(200, 'x'), 0xb80657db14c985c9u},
    // Characters outside ASCII travel as UTF-8.
    {"Utf8",
     "http://klassenzimmer-\xC3\xBC"
     "ber.local:8080",
     0x3de8f19abcb294e1u},
};

// FNV-1a (64 bits) over the size and the pixels.
inline std::uint64_t PictureDigest(const JoinCodePicture& picture) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  const auto add = [&hash](std::uint8_t byte) {
    hash ^= byte;
    hash *= 0x100000001b3u;
  };
  for (const int side : {picture.width, picture.height}) {
    for (int shift = 0; shift < 32; shift += 8) add(static_cast<std::uint8_t>(side >> shift));
  }
  for (const std::uint8_t pixel : picture.grey) add(pixel);
  return hash;
}

}  // namespace pelvar::joincode::test
