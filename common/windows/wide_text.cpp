/*
 * Converts text between UTF-8 and UTF-16 with the system's conversion calls, and turns absolute
 * paths with "/" between their names into the system's literal long-path form. Each conversion
 * first asks the system for the length, then converts into a string of that size; a length that
 * cannot be found throws std::runtime_error. WidePath gives nothing for a path it refuses.
 */
#include "common/windows/wide_text.h"

#include <windows.h>

#include <stdexcept>

namespace pelvar::windows {

std::wstring WideFromUtf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (length <= 0) throw std::runtime_error("Cannot convert text to UTF-16");
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (length <= 0) throw std::runtime_error("Cannot convert text to UTF-8");
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr,
                        nullptr);
  return utf8;
}

std::optional<std::wstring> WidePath(std::string_view utf8_path) {
  // A backslash or NUL is refused: paths here have only "/" between their names, and a NUL would
  // cut the name short.
  if (utf8_path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return std::nullopt;
  std::wstring prefix;
  std::string_view rest;
  if (utf8_path.size() >= 3 && ((utf8_path[0] | 0x20) >= 'a' && (utf8_path[0] | 0x20) <= 'z') &&
      utf8_path[1] == ':' && utf8_path[2] == '/') {
    prefix = L"\\\\?\\";
    rest = utf8_path;  // "C:/..."
    // Any colon after the drive's is refused, so "C:/a:b" gives nothing.
    if (rest.find(':', 2) != std::string_view::npos) return std::nullopt;
  } else if (utf8_path.starts_with("//") && !utf8_path.starts_with("//?/") && !utf8_path.starts_with("//./")) {
    prefix = L"\\\\?\\UNC\\";
    rest = utf8_path.substr(2);  // "server/share/..."
    if (rest.find(':') != std::string_view::npos) return std::nullopt;
  } else {
    // Relative paths, and the "//?/" and "//./" forms, give nothing.
    return std::nullopt;
  }
  std::wstring wide = prefix + WideFromUtf8(rest);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

}  // namespace pelvar::windows
