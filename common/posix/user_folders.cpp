/*
 * Locates per-user folders on POSIX systems and checks that they stay private. Environment values
 * count only when absolute, and the home folder falls back from HOME to the password entry of the
 * effective user. MakeFolders creates each missing folder of a path with mode 0700.
 * OpenPrivateFolder then accepts the folder only through its open descriptor, owned by this user
 * with mode 0700. Failures throw std::runtime_error naming the folder, the caller's purpose and
 * the reason.
 */
#include "common/user_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "common/system_reason.h"

namespace pelvar {

namespace {

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// Makes one folder with mode 0700 unless it exists.
void MakeFolder(const std::string& folder, const std::string& purpose) {
  // EEXIST returns at once, even when the existing name is not a folder.
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return;
  const int error = errno;
  struct stat info {};
  // Any other mkdir error is forgiven when a folder is found there after all; otherwise the mkdir
  // errno is reported.
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  throw std::runtime_error("Cannot create the folder " + Quoted(folder) + " for " + purpose + ": " +
                           SystemReason(error));
}

}  // namespace

std::string AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : std::string();
}

std::string HomeFolder() {
  if (std::string home = AbsoluteVariable("HOME"); !home.empty()) return home;
  // 16384 bytes hold the entry's strings; a larger entry makes getpwuid_r fail, and the home
  // folder is then unknown.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

void MakeFolders(const std::string& folder, const std::string& purpose) {
  // Searching from index 1 skips a leading "/"; for "/a/b/c" it makes "/a", then "/a/b", then
  // "/a/b/c" below.
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    MakeFolder(folder.substr(0, slash), purpose);
  }
  MakeFolder(folder, purpose);
}

UniqueFd OpenPrivateFolder(const std::string& path, const std::string& purpose) {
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
    // Mode 0755 prints as "0755": four octal digits and the terminator fit the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    reason = std::string("its mode is ") + mode;
  } else {
    return folder;
  }
  throw std::runtime_error("The folder " + Quoted(path) + " for " + purpose +
                           " must be this user's own with mode 0700: " + reason);
}

}  // namespace pelvar
