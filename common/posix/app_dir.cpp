/*
 * Reads the kernel's /proc/self/exe link to find the running program, throws on failure, and
 * returns that program's folder through FolderOf.
 */
#include "common/app_dir.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace pelvar {

std::string AppDir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    throw std::runtime_error("Cannot find the running executable: " + error.message());
  }
  return FolderOf(exe.string());
}

}  // namespace pelvar
