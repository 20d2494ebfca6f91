#include "common/user_folders.h"

#include <windows.h>

#include <stdexcept>

#include "common/system_reason.h"
#include "common/windows/wide_text.h"

namespace pelvar {

namespace {

std::string WithSlashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

bool IsAbsolute(const std::string& path) {
  const bool drive = path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
                     path[2] == '/';
  return drive || path.starts_with("//");
}

}  // namespace

// On Windows the value is returned with "/" between its names, as every path
// above the platform layer has them; absolute means a drive's or a share's.
std::string AbsoluteVariable(const char* name) {
  const std::wstring wide_name = windows::WideFromUtf8(name);
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (length == 0 || length >= size) return {};
  value.resize(length);
  std::string path = WithSlashes(windows::Utf8FromWide(value));
  return IsAbsolute(path) ? path : std::string();
}

// The profile folder of the signed-in user, as the system sets it for every
// process of the sign-in.
std::string HomeFolder() { return AbsoluteVariable("USERPROFILE"); }

// Windows folders take their rights from the folder they are made in (the
// profile's are the user's own); there is no mode to give.
void MakeFolders(const std::string& folder, const std::string& purpose) {
  const std::size_t root_end = folder.starts_with("//") ? folder.find('/', folder.find('/', 2) + 1) : folder.find('/');
  for (std::size_t slash = folder.find('/', root_end == std::string::npos ? folder.size() : root_end + 1);;
       slash = folder.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
    if (!part.empty() && part.back() != '/' && part.size() > root_end) {
      const std::optional<std::wstring> wide = windows::WidePath(part);
      if (!wide) {
        throw std::runtime_error("Cannot create the folder \"" + SystemPathText(part) + "\" for " + purpose + ": " +
                                 SystemReason(ERROR_INVALID_NAME));
      }
      if (!::CreateDirectoryW(wide->c_str(), nullptr)) {
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(wide->c_str());
        if (error != ERROR_ALREADY_EXISTS ||
            attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
          throw std::runtime_error("Cannot create the folder \"" + SystemPathText(part) + "\" for " + purpose + ": " +
                                   SystemReason(static_cast<int>(error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error)));
        }
      }
    }
    if (slash == std::string::npos) break;
  }
}

}  // namespace pelvar
