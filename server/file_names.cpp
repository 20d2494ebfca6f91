#include "server/file_names.h"

#include <algorithm>

namespace pelvar::server {

std::string_view RelativeName(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return path;
  std::string_view rest = path.substr(slash + 1);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return rest;
}

std::string WithSlashSeparators(std::string_view relative_name, bool backslash_separates) {
  std::string name(relative_name);
  if (backslash_separates) std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

std::optional<std::string> FileInFolder(const std::string& folder, std::string_view relative_name) {
  // Resolve the segments of the whole name, so a name that climbs out of the
  // folder and back in again is judged by where it ends. Each segment is
  // appended as "/" and its text; ".." takes the last one off again.
  // The root of a Windows folder ("C:", or the first "/" of "//server/share")
  // is kept as it stands, and no ".." climbs above it.
  const std::size_t root_size = folder.starts_with("//") ? 1 : folder.starts_with('/') ? 0 : folder.find('/');
  if (root_size == std::string::npos) return std::nullopt;  // no folder at all
  std::string resolved = folder.substr(0, root_size);
  resolved.reserve(folder.size() + relative_name.size() + 1);
  const auto resolve = [&resolved, root_size](std::string_view rest) {
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") {
        resolved.resize(std::max(root_size, std::min(resolved.size(), resolved.rfind('/'))));
        continue;
      }
      resolved += '/';
      resolved += segment;
    }
  };
  resolve(std::string_view(folder).substr(root_size));
  resolve(relative_name);
  if (resolved.size() == root_size) resolved.push_back('/');

  const std::string_view folder_without_slash =
      std::string_view(folder).substr(0, folder.ends_with('/') ? folder.size() - 1 : folder.size());
  if (resolved == folder_without_slash) return resolved;
  if (resolved.size() > folder_without_slash.size() && resolved.starts_with(folder_without_slash) &&
      resolved[folder_without_slash.size()] == '/') {
    return resolved;
  }
  return std::nullopt;
}

}  // namespace pelvar::server
