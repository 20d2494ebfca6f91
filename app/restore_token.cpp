#include "app/restore_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "common/replace_file.h"
#include "common/system_reason.h"
#include "common/unique_fd.h"
#include "common/user_folders.h"

namespace pelvar::app {

namespace {

constexpr char kFolderName[] = "pelvar-screen-sharing";
constexpr char kPurpose[] = "the screen sharing permission";
// Far above any desktop's token (xdg-desktop-portal hands out a UUID, 36
// characters); a larger file is not read at all.
constexpr std::size_t kLargestToken = 1024;

// The name of `name` inside the opened folder `folder`: the kernel resolves
// it through the descriptor, so the folder that was judged private is the
// one used, even if its path is renamed or replaced in between.
std::string InsideOpened(const UniqueFd& folder, const char* name) {
  return "/proc/self/fd/" + std::to_string(folder.get()) + "/" + name;
}

// A token as desktops write them: printable ASCII. Anything else (a garbage
// file, another program's binary) is no token; D-Bus would even refuse a
// string that is not UTF-8.
bool LooksLikeAToken(std::string_view token) {
  return !token.empty() && token.size() <= kLargestToken &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

std::string StateFolder() {
  std::string base = AbsoluteVariable("XDG_STATE_HOME");
  if (base.empty()) {
    const std::string home = HomeFolder();
    if (home.empty()) {
      throw std::runtime_error(
          "No folder for the screen sharing permission: XDG_STATE_HOME is not set and the home "
          "folder is unknown");
    }
    base = home + "/.local/state";
  }
  return base + "/" + kFolderName;
}

RestoreTokenFile::RestoreTokenFile(std::string folder) : folder_(std::move(folder)) {}

std::string RestoreTokenFile::Read() const noexcept {
  try {
    const UniqueFd folder = OpenPrivateFolder(folder_, kPurpose);
    // Only a regular file of this user: not a link (it would lead out of the
    // private folder), not a pipe (it would block), nothing larger than a
    // token can be.
    const UniqueFd file(::openat(folder.get(), kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        info.st_size > static_cast<off_t>(kLargestToken + 2)) {
      return {};
    }
    std::string token(static_cast<std::size_t>(info.st_size), '\0');
    const ssize_t got = ::pread(file.get(), token.data(), token.size(), 0);
    if (got < 0) return {};
    token.resize(static_cast<std::size_t>(got));
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
    return LooksLikeAToken(token) ? token : std::string();
  } catch (...) {
    return {};
  }
}

void RestoreTokenFile::Write(const std::string& token) const {
  if (!LooksLikeAToken(token)) {
    throw std::runtime_error("The desktop's token is not one this app can keep (" + std::to_string(token.size()) +
                             " bytes, not all printable characters)");
  }
  MakeFolders(folder_, kPurpose);
  const UniqueFd folder = OpenPrivateFolder(folder_, kPurpose);
  // A link in the file's place is taken away rather than followed: the token
  // goes nowhere but into the private folder.
  struct stat entry {};
  if (::fstatat(folder.get(), kFileName, &entry, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(entry.st_mode) &&
      ::unlinkat(folder.get(), kFileName, 0) != 0) {
    throw std::runtime_error("Cannot remove \"" + path() + "\" to write the token: " + SystemReason(errno));
  }
  const std::string file = InsideOpened(folder, kFileName);
  try {
    ReplaceFile(file, token + "\n", Durability::kSynced);
  } catch (const FileCreateError& error) {
    // Its message names the descriptor's path; the user knows the real one.
    std::string message = error.what();
    if (const auto at = message.find(file); at != std::string::npos) message.replace(at, file.size(), path());
    throw FileCreateError(message);
  }
  // A new file has 0666 less the umask; inside the private folder nobody
  // else reached it meanwhile. A replacement keeps the old file's mode.
  if (::fchmodat(folder.get(), kFileName, 0600, 0) != 0) {
    throw std::runtime_error("Cannot make \"" + path() + "\" private: " + SystemReason(errno));
  }
}

}  // namespace pelvar::app
