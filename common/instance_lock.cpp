#include "common/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pelvar {

std::string RuntimeDir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    return xdg;
  }
  const std::string folder = "/tmp/pelvar-" + std::to_string(::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("Cannot create the runtime folder \"" + folder + "\": " + std::strerror(errno));
  }
  // Another user may have made the name first; its locks must not decide for us.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 0077) != 0) {
    throw std::runtime_error("The runtime folder \"" + folder + "\" is not a private folder of this user");
  }
  return folder;
}

std::optional<SingleInstanceLock> SingleInstanceLock::TryAcquire(const std::string& name) {
  std::string path;
  try {
    path = RuntimeDir() + "/" + name + ".lock";
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::nullopt;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return SingleInstanceLock(std::move(fd));
}

}  // namespace pelvar
