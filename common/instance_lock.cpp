#include "common/instance_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/system_reason.h"

namespace pelvar {

namespace {

constexpr char kFallbackFolderName[] = "pelvar";

[[noreturn]] void Refuse(const std::string& text) { throw std::runtime_error(text); }

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // Relative values are invalid for the XDG folders and ignored, as the desktop does.
  return value != nullptr && value[0] == '/' ? value : std::string();
}

std::string HomeFolder() {
  if (std::string home = AbsoluteVariable("HOME"); !home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

std::string CacheFolder() {
  if (std::string cache = AbsoluteVariable("XDG_CACHE_HOME"); !cache.empty()) return cache;
  const std::string home = HomeFolder();
  if (home.empty()) {
    Refuse("No folder for the single-instance lock: XDG_RUNTIME_DIR is not set and the home folder is unknown");
  }
  return home + "/.cache";
}

// Makes one folder with mode 0700 (the cache folder's own rule) unless it exists.
void MakeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return;
  const int error = errno;
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  Refuse("Cannot create the folder " + Quoted(folder) + " for the single-instance lock: " + SystemReason(error));
}

// Makes `folder` and its missing parents.
void MakeFolders(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    MakeFolder(folder.substr(0, slash));
  }
  MakeFolder(folder);
}

// The runtime folder, opened.
struct RuntimeFolder {
  UniqueFd fd;
  std::string path;
  bool fallback = false;  // ours, in the cache folder, not the desktop's
};

RuntimeFolder OpenRuntimeFolder() {
  if (std::string xdg = AbsoluteVariable("XDG_RUNTIME_DIR"); !xdg.empty()) {
    UniqueFd fd(::open(xdg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) Refuse("Cannot open the runtime folder " + Quoted(xdg) + ": " + SystemReason(errno));
    return {std::move(fd), std::move(xdg), false};
  }
  std::string path = CacheFolder() + "/" + kFallbackFolderName;
  MakeFolders(path);
  UniqueFd fd = OpenPrivateFolder(path);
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

UniqueFd OpenPrivateFolder(const std::string& path) {
  // Judged on the opened folder itself, so nothing can be swapped in between.
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  std::string reason;
  if (!folder) {
    const int error = errno;
    // O_DIRECTORY answers ENOTDIR for a link as well: tell them apart.
    struct stat entry {};
    const bool named = ::lstat(path.c_str(), &entry) == 0;
    reason = named && S_ISLNK(entry.st_mode)    ? "it is a symbolic link"
             : named && !S_ISDIR(entry.st_mode) ? "it is not a folder"
                                                : SystemReason(error);
  } else if (::fstat(folder.get(), &info) != 0) {
    reason = SystemReason(errno);
  } else if (info.st_uid != ::geteuid()) {
    reason = "it belongs to another user";
  } else if ((info.st_mode & 07777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    reason = std::string("its mode is ") + mode;
  } else {
    return folder;
  }
  Refuse("The folder " + Quoted(path) +
         " for the single-instance lock must be this user's own with mode 0700: " + reason);
}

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
