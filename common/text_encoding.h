#pragma once

#include <string>
#include <string_view>

namespace pelvar {

// How a text file was stored on disk, judged by its byte-order mark.
enum class TextEncoding {
  kUtf8,     // no mark: the bytes are taken as UTF-8 (and kept as they are)
  kUtf8Bom,  // EF BB BF
  kUtf16Le,  // FF FE
  kUtf16Be,  // FE FF
};

struct DecodedText {
  TextEncoding encoding = TextEncoding::kUtf8;
  std::string utf8;  // the text without its mark
};

// Splits off a leading byte-order mark and converts UTF-16 to UTF-8. UTF-8
// text passes through byte for byte, valid or not. In UTF-16 text an unpaired
// surrogate, and a last odd byte, become U+FFFD. Never fails.
DecodedText DecodeText(std::string_view bytes);

// The bytes of `utf8` in `encoding`, preceded by the encoding's mark (none for
// kUtf8). For kUtf8 and kUtf8Bom the bytes pass through unchanged; for UTF-16
// every invalid UTF-8 sequence becomes U+FFFD.
std::string EncodeText(std::string_view utf8, TextEncoding encoding);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// True when `bytes` begins with something DecodeText takes for a mark.
bool StartsWithByteOrderMark(std::string_view bytes);

// `bytes` without a UTF-8 byte-order mark (EF BB BF) at the start, where
// there is one; for text that is taken as UTF-8 whatever its mark.
std::string_view WithoutUtf8ByteOrderMark(std::string_view bytes);

}  // namespace pelvar
