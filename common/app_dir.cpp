/*
 * Finds the running executable's folder: AppDir reads the kernel's /proc/self/exe link, throws
 * when it cannot, and cuts the path with FolderOf.
 */
#include "common/app_dir.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace pelvar {

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // For "/usr/bin/app" the last slash is at 8, giving "/usr/bin/"; "app" alone gives empty text.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string AppDir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    throw std::runtime_error("Cannot find the running executable: " + error.message());
  }
  return FolderOf(exe.string());
}

}  // namespace pelvar
