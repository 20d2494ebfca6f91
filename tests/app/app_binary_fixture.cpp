/*
 * Runs the real app programs from a temporary app folder against a private X server, and uses
 * xdotool to find and answer their windows. Launch puts `more_env` over Env(), and Env() puts the
 * display settings over the folder's own environment. Windows runs one xdotool search and returns
 * its output one window id per line. WindowAppears polls Windows until an id shows up, and
 * PressReturn focuses a window and sends Return. TearDown kills both of the folder's programs so
 * that no test leaves them running.
 */
#include "tests/app/app_binary_fixture.h"

#include <filesystem>
#include <sstream>

#include "app/kill_task.h"

namespace pelvar::test {

namespace fs = std::filesystem;

void AppBinaryFixture::TearDown() {
  app::KillTask(folder_ / "mirvoapp");
  app::KillTask(folder_ / "mirvoconsole");
}

std::map<std::string, std::string> AppBinaryFixture::Env() const {
  auto env = folder_.Env();
  env["DISPLAY"] = xvfb_.display();
  env["QT_QPA_PLATFORM"] = "xcb";
  env["DBUS_SESSION_BUS_ADDRESS"] = "";  // the X11 tray, never a desktop's D-Bus one
  // Emptying the Wayland display keeps Qt on the xcb platform, which points it at this X server.
  env["WAYLAND_DISPLAY"] = "";
  return env;
}

std::unique_ptr<ChildProcess> AppBinaryFixture::Launch(const std::string& executable, const std::string& working_dir,
                                                       const std::map<std::string, std::string>& more_env) {
  auto env = Env();
  for (const auto& [name, value] : more_env) env[name] = value;
  // An empty `executable` means this folder's mirvoapp, and an empty `working_dir` is passed on as
  // it stands.
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{executable.empty() ? folder_ / "mirvoapp" : executable}, env, working_dir);
}

std::vector<std::string> AppBinaryFixture::Windows(const std::string& pattern, bool only_visible) const {
  std::vector<std::string> argv = {"/usr/bin/xdotool", "search"};
  if (only_visible) argv.push_back("--onlyvisible");
  argv.insert(argv.end(), {"--name", pattern});
  ChildProcess search(argv, {{"DISPLAY", xvfb_.display()}});
  search.WaitForExit();
  std::vector<std::string> ids;
  std::istringstream lines(search.Stdout());
  // Each output line is one window id, so no match gives an empty vector.
  for (std::string id; std::getline(lines, id);) ids.push_back(id);
  return ids;
}

bool AppBinaryFixture::WindowAppears(const std::string& pattern, bool only_visible) const {
  return WaitUntil([&] { return !Windows(pattern, only_visible).empty(); });
}

void AppBinaryFixture::PressReturn(const std::string& window) const {
  ChildProcess key({"/usr/bin/xdotool", "windowfocus", "--sync", window, "key", "Return"},
                   {{"DISPLAY", xvfb_.display()}});
  // A nonzero xdotool exit marks the test failed but lets it run on.
  EXPECT_EQ(key.WaitForExit(), 0);
}

std::set<std::string> AppBinaryFixture::FilesInFolder() const {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder_.dir())) {
    // Relative names make the sets from before and after a run comparable.
    names.insert(fs::relative(entry.path(), folder_.dir()).string());
  }
  return names;
}

}  // namespace pelvar::test
