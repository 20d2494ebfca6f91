#include "app/restore_token.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "common/replace_file.h"
#include "common/system_reason.h"
#include "common/user_folders.h"
#include "common/whole_file.h"

namespace pelvar::app {

namespace {

constexpr char kFolderName[] = "pelvar-screen-sharing";
constexpr char kPurpose[] = "the screen sharing permission";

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
    OpenPrivateFolder(folder_, kPurpose);
    std::string token = ReadWholeFileIfExists(path()).value_or("");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
    return token;
  } catch (...) {
    return {};
  }
}

void RestoreTokenFile::Write(const std::string& token) const {
  MakeFolders(folder_, kPurpose);
  OpenPrivateFolder(folder_, kPurpose);
  const std::string file = path();
  ReplaceFile(file, token + "\n", Durability::kSynced);
  // A new file has 0666 less the umask; inside the private folder nobody
  // else reached it meanwhile. A replacement keeps the old file's mode.
  if (::chmod(file.c_str(), 0600) != 0) {
    throw std::runtime_error("Cannot make \"" + file + "\" private: " + SystemReason(errno));
  }
}

}  // namespace pelvar::app
