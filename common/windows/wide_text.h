#pragma once

// UTF-8 <-> UTF-16 for the Win32 calls, which all take UTF-16. Paths stay
// UTF-8 with "/" above the platform layer; here they become the system's.

#include <optional>
#include <string>
#include <string_view>

namespace pelvar::windows {

std::wstring WideFromUtf8(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view wide);

// The UTF-16 form of an absolute UTF-8 path for the file calls: "/" becomes
// "\", and the "\\?\" prefix makes the system take every name literally (no
// device names such as CON, no trimmed dots or blanks, no length limit of
// 260). Nothing for a path the server must never open: a "\" (it would be a
// separator the text checks above did not see), a ":" other than the drive's,
// a NUL, or a path that is not absolute.
std::optional<std::wstring> WidePath(std::string_view utf8_path);

}  // namespace pelvar::windows
