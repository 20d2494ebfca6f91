/*
 * Converts between UTF-8 text held in memory and four file encodings: plain UTF-8, UTF-8 with a
 * byte-order mark, and UTF-16 in either byte order with its mark. DecodeText picks the encoding
 * from the leading mark and returns UTF-8. EncodeText writes the mark and the code units back, so
 * a file that is read and then written keeps its encoding. NextUtf8 is the shared decoder:
 * Utf8ToUtf16 relies on it to turn ill-formed input into U+FFFD, and IsValidUtf8 uses its
 * well_formed flag to reject such input.
 */
#include "common/text_encoding.h"

#include <cstdint>

namespace pelvar {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct CodePoint {
  char32_t value;      // kReplacement for an ill-formed sequence
  std::size_t length;  // bytes taken, at least 1
  bool well_formed = true;
};

// Reads one code point at the front of `bytes` (not empty). An ill-formed
// sequence yields U+FFFD and takes its longest well-formed prefix, or one
// byte, as Unicode's "maximal subpart" practice says.
CodePoint NextUtf8(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  std::size_t length;
  // Only the second byte gets narrowed bounds, for the E0, ED, F0 and F4 leads; every later
  // continuation byte must lie in 80 to BF.
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xBF;
  char32_t value;
  // C0 and C1 are left out because they could only start overlong forms; they, F5 to FF and stray
  // continuation bytes take the one-byte replacement below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }

  for (std::size_t i = 1; i < length; ++i) {
    // A sequence cut off at the end takes the bytes already checked, so a trailing "E2 82" gives
    // U+FFFD with length 2.
    if (i >= bytes.size()) return {kReplacement, i, false};
    const unsigned char next = byte(i);
    const bool fits = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
    // A byte that does not fit is not taken: for "E2 41" the length is 1, so 41 is read next as
    // 'A'.
    if (!fits) return {kReplacement, i, false};
    // Each continuation adds six bits: for E2 82 AC the value goes 0x2, then 0x82, then 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

void AppendUtf8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0 | (value >> 6));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0 | (value >> 12));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (value >> 18));
    out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (value & 0x3F));
  }
}

void AppendUtf16Unit(std::string& out, std::uint16_t unit, bool big_endian) {
  const char high = static_cast<char>(unit >> 8);
  const char low = static_cast<char>(unit & 0xFF);
  if (big_endian) {
    out += high;
    out += low;
  } else {
    out += low;
    out += high;
  }
}

std::string Utf16ToUtf8(std::string_view bytes, bool big_endian) {
  const auto unit_at = [&](std::size_t i) -> std::uint16_t {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? static_cast<std::uint16_t>(first << 8 | second)
                      : static_cast<std::uint16_t>(second << 8 | first);
  };
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  // Only whole two-byte units are read here; an odd last byte is handled after the loop.
  while (i + 1 < bytes.size()) {
    const std::uint16_t unit = unit_at(i);
    i += 2;
    // A high surrogate pairs only when a full next unit follows: D83D then DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < bytes.size()) {
      const std::uint16_t next = unit_at(i);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 2;
        AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (next - 0xDC00));
        continue;
      }
    }
    // An unpaired high or low surrogate becomes U+FFFD.
    AppendUtf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
  }
  if (i < bytes.size()) AppendUtf8(out, kReplacement);  // a last odd byte
  return out;
}

std::string Utf8ToUtf16(std::string_view utf8, bool big_endian) {
  std::string out;
  out.reserve(utf8.size() * 2);
  while (!utf8.empty()) {
    const CodePoint point = NextUtf8(utf8);
    utf8.remove_prefix(point.length);
    // Code points above 0xFFFF split into a surrogate pair: 0x1F600 has offset 0xF600, giving D83D
    // and DE00. An ill-formed sequence arrives here as a single FFFD unit.
    if (point.value >= 0x10000) {
      const char32_t offset = point.value - 0x10000;
      AppendUtf16Unit(out, static_cast<std::uint16_t>(0xD800 + (offset >> 10)), big_endian);
      AppendUtf16Unit(out, static_cast<std::uint16_t>(0xDC00 + (offset & 0x3FF)), big_endian);
    } else {
      AppendUtf16Unit(out, static_cast<std::uint16_t>(point.value), big_endian);
    }
  }
  return out;
}

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

}  // namespace

// The marks are checked in this order. Without a mark the bytes pass through unchanged and
// unvalidated, as plain UTF-8.
DecodedText DecodeText(std::string_view bytes) {
  if (bytes.starts_with(kUtf8Mark)) {
    return {TextEncoding::kUtf8Bom, std::string(bytes.substr(kUtf8Mark.size()))};
  }
  if (bytes.starts_with(kUtf16LeMark)) {
    return {TextEncoding::kUtf16Le, Utf16ToUtf8(bytes.substr(kUtf16LeMark.size()), false)};
  }
  if (bytes.starts_with(kUtf16BeMark)) {
    return {TextEncoding::kUtf16Be, Utf16ToUtf8(bytes.substr(kUtf16BeMark.size()), true)};
  }
  return {TextEncoding::kUtf8, std::string(bytes)};
}

std::string EncodeText(std::string_view utf8, TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8:
      return std::string(utf8);
    case TextEncoding::kUtf8Bom:
      return std::string(kUtf8Mark).append(utf8);
    case TextEncoding::kUtf16Le:
      return std::string(kUtf16LeMark).append(Utf8ToUtf16(utf8, false));
    case TextEncoding::kUtf16Be:
      return std::string(kUtf16BeMark).append(Utf8ToUtf16(utf8, true));
  }
  // This return is reached only for a value outside the four named encodings.
  return std::string(utf8);
}

bool IsValidUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const CodePoint point = NextUtf8(bytes);
    if (!point.well_formed) return false;
    bytes.remove_prefix(point.length);
  }
  return true;
}

std::string_view WithoutUtf8ByteOrderMark(std::string_view bytes) {
  if (bytes.starts_with(kUtf8Mark)) bytes.remove_prefix(kUtf8Mark.size());
  return bytes;
}

// Checks all three marks, so a caller can tell when plain text would be read back as carrying a
// mark.
bool StartsWithByteOrderMark(std::string_view bytes) {
  return bytes.starts_with(kUtf8Mark) || bytes.starts_with(kUtf16LeMark) || bytes.starts_with(kUtf16BeMark);
}

}  // namespace pelvar
