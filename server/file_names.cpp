#include "server/file_names.h"

#include <vector>

namespace pelvar::server {

std::string_view RelativeName(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return path;
  std::string_view rest = path.substr(slash + 1);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return rest;
}

std::optional<std::string> FileInFolder(const std::string& folder, std::string_view relative_name) {
  std::string joined = folder;
  joined += '/';
  joined += relative_name;

  // Resolve the segments of the whole name, so a name that climbs out of the
  // folder and back in again is judged by where it ends.
  std::vector<std::string_view> segments;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string resolved;
  resolved.reserve(joined.size());
  for (const std::string_view segment : segments) {
    resolved += '/';
    resolved += segment;
  }
  if (resolved.empty()) resolved.push_back('/');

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
