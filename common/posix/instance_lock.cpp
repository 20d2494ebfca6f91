#include "common/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/system_reason.h"
#include "common/user_folders.h"

namespace pelvar {

namespace {

constexpr char kFallbackFolderName[] = "pelvar";
constexpr char kPurpose[] = "the single-instance lock";

[[noreturn]] void Refuse(const std::string& text) { throw std::runtime_error(text); }

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string CacheFolder() {
  if (std::string cache = AbsoluteVariable("XDG_CACHE_HOME"); !cache.empty()) return cache;
  const std::string home = HomeFolder();
  if (home.empty()) {
    Refuse("No folder for the single-instance lock: XDG_RUNTIME_DIR is not set and the home folder is unknown");
  }
  return home + "/.cache";
}

// The runtime folder, opened.
struct RuntimeFolder {
  UniqueFd fd;
  std::string path;
  bool fallback = false;  // ours, in the cache folder, not the desktop's
};

RuntimeFolder OpenRuntimeFolder() {
  if (std::string xdg = AbsoluteVariable("XDG_RUNTIME_DIR"); !xdg.empty()) {
    // The variable may name any folder, one that others can write too; there
    // they could make our lock file first and hold it. The desktop's own is
    // the user's with mode 0700, the rule of the fallback below.
    UniqueFd fd = OpenPrivateFolder(xdg, kPurpose);
    return {std::move(fd), std::move(xdg), false};
  }
  std::string path = CacheFolder() + "/" + kFallbackFolderName;
  MakeFolders(path, kPurpose);
  UniqueFd fd = OpenPrivateFolder(path, kPurpose);
  return {std::move(fd), std::move(path), true};
}

// The lock file's name. In the fallback folder it carries the host's name: a
// home folder shared over the network must not bind copies on other machines.
std::string LockFileName(const std::string& name, bool fallback) {
  char host[HOST_NAME_MAX + 1] = {};
  if (!fallback || ::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0' || std::strchr(host, '/') != nullptr) {
    return name + ".lock";
  }
  return name + "@" + host + ".lock";
}

}  // namespace

std::string RuntimeDir() { return OpenRuntimeFolder().path; }

std::optional<SingleInstanceLock> SingleInstanceLock::TryAcquire(const std::string& name) {
  const RuntimeFolder folder = OpenRuntimeFolder();
  const std::string file_name = LockFileName(name, folder.fallback);
  const std::string path = folder.path + "/" + file_name;
  UniqueFd fd(::openat(folder.fd.get(), file_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) Refuse("Cannot create the lock file " + Quoted(path) + ": " + SystemReason(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;  // another copy runs
    Refuse("Cannot lock " + Quoted(path) + ": " + SystemReason(errno));
  }
  return SingleInstanceLock(std::move(fd));
}

}  // namespace pelvar
