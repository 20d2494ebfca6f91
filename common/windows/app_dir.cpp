#include "common/app_dir.h"

#include <windows.h>

#include <stdexcept>
#include <string>

#include "common/system_reason.h"
#include "common/windows/wide_text.h"

namespace pelvar {

// The folder of the running executable with "/" between the names, as every
// path above the platform layer has them (the file calls turn them back).
std::string AppDir() {
  std::wstring name(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) throw std::runtime_error("Cannot find the running executable: " + SystemReason(::GetLastError()));
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(name.size() * 2);  // cut short: a longer path
  }
  // A name the system gave in its literal form, "\\?\C:\..." or "\\?\UNC\server\...".
  if (name.starts_with(L"\\\\?\\UNC\\")) {
    name = L"\\\\" + name.substr(8);
  } else if (name.starts_with(L"\\\\?\\")) {
    name = name.substr(4);
  }
  std::string path = windows::Utf8FromWide(name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return FolderOf(path);
}

}  // namespace pelvar
