/*
 * Works out the program's title from its executable path and the page server's file name for this
 * platform, checks that the app folder holds both a web folder and the page server before the
 * window runs, and removes temporaries left by writes that a crash cut short. StatusOf reads a
 * path's status through the error-code overload, so a missing or unreadable path gives a status
 * that reports neither a directory nor an existing file, and the checks never throw.
 */
#include "app/startup_checks.h"

#include <filesystem>
#include <system_error>

#include "common/file_path.h"
#include "common/program_names.h"
#include "common/replace_file.h"
#include "common/settings_keys.h"

namespace pelvar::app {

std::string TitleOfExecutable(std::string_view exe_path) {
  // Only the part after the last '/' counts, and only its last extension is dropped:
  // "/opt/x/mirvo.bin" gives "mirvo", and "a.tar.gz" gives "a.tar".
  const auto slash = exe_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? exe_path : exe_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // The dot > 0 test keeps a name that starts with its only dot whole: ".hidden" stays ".hidden".
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

namespace {

// What is at the UTF-8 path `path`, links followed.
std::filesystem::file_status StatusOf(const std::string& path) {
  std::error_code error;
  return std::filesystem::status(FileSystemPath(path), error);
}

}  // namespace

std::string PageServerFileName() {
#ifdef _WIN32
  return std::string(kPageServerName) + ".exe";
#else
  return kPageServerName;
#endif
}

std::optional<std::string> StartUpProblem(const std::string& app_dir) {
  if (!std::filesystem::is_directory(StatusOf(app_dir + "web"))) {
    return "ERROR: Cannot find directory \"" + app_dir + "web/\".";
  }
  const std::string server = app_dir + PageServerFileName();
  // The status is taken once and tested twice, so a folder named like the page server fails the
  // check just as a missing file does.
  if (const auto status = StatusOf(server); !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
    return "ERROR: Cannot find file \"" + server + "\".";
  }
  return std::nullopt;
}

void RemoveLeftoversOfWrites(const std::string& app_dir) {
  for (const std::string& file :
       {std::string(kSettingsFileName), std::string("web/memo.txt"), std::string("web/desktop.jpg"),
        std::string("web/frame.txt")}) {
    RemoveLeftoverTemporaries(app_dir + file);
  }
}

}  // namespace pelvar::app
