/*
 * Keeps a path up to its last slash; a path without one gives empty text.
 */
#include "common/app_dir.h"

namespace pelvar {

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace pelvar
