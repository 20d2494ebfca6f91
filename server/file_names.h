#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelvar::server {

// The name a file location serves for a request path: without one leading
// "/", the first segment S is the location's own name; when "/" follows S,
// the name is what comes after S and that "/" (less one more leading "/"),
// else it is S itself. So /desktop.jpg names desktop.jpg, /memo.txt/desktop.jpg
// names desktop.jpg and /desktop.jpg/sub/a.txt names sub/a.txt.
std::string_view RelativeName(std::string_view path);

// Whether "\" separates the names of a path, as "/" does (on Windows).
#ifdef _WIN32
inline constexpr bool kBackslashSeparatesNames = true;
#else
inline constexpr bool kBackslashSeparatesNames = false;
#endif

// `relative_name` with every separator written "/": where `backslash_separates`,
// each "\" becomes "/", so that FileInFolder sees every name of the path and
// refuses every way out of the folder; elsewhere "\" is a letter of a name.
std::string WithSlashSeparators(std::string_view relative_name,
                                bool backslash_separates = kBackslashSeparatesNames);

// `folder` (absolute, with its trailing "/") followed by `relative_name`,
// with "." and ".." segments and repeated "/" resolved by the text alone.
// Nothing when the result lies outside the folder; the folder itself (without
// its trailing "/") when the name leads back to it.
std::optional<std::string> FileInFolder(const std::string& folder, std::string_view relative_name);

}  // namespace pelvar::server
