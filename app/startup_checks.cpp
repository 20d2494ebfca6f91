#include "app/startup_checks.h"

#include <sys/stat.h>

#include "common/program_names.h"
#include "common/replace_file.h"
#include "common/settings_keys.h"

namespace pelvar::app {

std::string TitleOfExecutable(std::string_view exe_path) {
  const auto slash = exe_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? exe_path : exe_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

std::optional<std::string> StartUpProblem(const std::string& app_dir) {
  struct stat info {};
  if (::stat((app_dir + "web").c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return "ERROR: Cannot find directory \"" + app_dir + "web/\".";
  }
  if (::stat((app_dir + kPageServerName).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
    return "ERROR: Cannot find file \"" + app_dir + kPageServerName + "\".";
  }
  return std::nullopt;
}

void RemoveLeftoversOfWrites(const std::string& app_dir) {
  for (const std::string& file :
       {std::string(kSettingsFileName), std::string("web/memo.txt"), std::string("web/desktop.jpg")}) {
    RemoveLeftoverTemporaries(app_dir + file);
  }
}

}  // namespace pelvar::app
