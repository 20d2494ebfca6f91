#pragma once

// A black-box run of the real mirvoapp: a temporary app folder with both
// programs, a private X server, and xdotool to find and answer its windows.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pelvar::test {

class AppBinaryFixture : public ::testing::Test {
 protected:
  void TearDown() override;  // ends this folder's programs, whatever a failed test left behind

  // The environment for the app: this folder's runtime folder, the X server, the X11 tray.
  std::map<std::string, std::string> Env() const;
  // Starts `executable` (this folder's mirvoapp unless given) with Env() and `more_env` on top.
  std::unique_ptr<ChildProcess> Launch(const std::string& executable = {}, const std::string& working_dir = {},
                                       const std::map<std::string, std::string>& more_env = {});
  // The X windows whose name matches `pattern` (xdotool's regular expression).
  std::vector<std::string> Windows(const std::string& pattern, bool only_visible) const;
  bool WindowAppears(const std::string& pattern, bool only_visible = true) const;
  // Presses Return in the window: the default button of a message box.
  void PressReturn(const std::string& window) const;
  // Every file and folder below the app folder, relative to it.
  std::set<std::string> FilesInFolder() const;

  Xvfb xvfb_;
  AppFolder folder_{{"mirvoapp", "mirvoconsole"}, /*runtime_files=*/false};
};

}  // namespace pelvar::test
