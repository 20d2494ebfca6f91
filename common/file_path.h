#pragma once

// The one way a path of this code reaches std::filesystem. Paths above the
// platform layer are UTF-8 text with "/" between the names; a std::string
// handed to std::filesystem::path is read in the system's code page, which on
// Windows is the ANSI one (1252 and the like), not UTF-8: a folder named
// "Zoë" or "Анна" would become another name, and a check of it would look
// at a file that does not exist. Made from UTF-8 code units, the path is
// converted from UTF-8 (to UTF-16 on Windows) on every system.
//
// The Windows build checks its programs for any other way in: see
// cmake/narrow_paths.cmake.

#include <filesystem>
#include <string>
#include <string_view>

namespace pelvar {

inline std::filesystem::path FileSystemPath(std::string_view utf8_path) {
  return std::filesystem::path(std::u8string(utf8_path.begin(), utf8_path.end()));
}

}  // namespace pelvar
