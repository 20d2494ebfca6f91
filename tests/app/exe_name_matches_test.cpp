// Which processes KillTask takes for ExeName: the name match alone, the same
// rule on both systems (Windows' paths come with "/" between the names).

#include <gtest/gtest.h>

#include "app/kill_task.h"

namespace pelvar::app {
namespace {

TEST(ExeNameMatchesTest, Table) {
  struct Case {
    const char* process_exe;
    const char* exe_name;
    bool matches;
  };
  const Case cases[] = {
      {"/opt/pelvar/mirvoconsole", "mirvoconsole", true},
      {"/opt/pelvar/mirvoconsole", "MIRVOCONSOLE", true},
      {"/opt/pelvar/MirvoConsole", "mirvoCONSOLE", true},
      {"/opt/pelvar/mirvoconsole", "/opt/pelvar/mirvoconsole", true},
      {"/opt/pelvar/mirvoconsole", "/OPT/Pelvar/MIRVOCONSOLE", true},
      {"/opt/pelvar/mirvoconsole", "/other/mirvoconsole", false},
      {"/opt/pelvar/mirvoconsole", "pelvar/mirvoconsole", false},
      {"/opt/pelvar/mirvoconsole", "mirvoconsole.exe", false},
      {"/opt/pelvar/mirvoconsole2", "mirvoconsole", false},
      {"/opt/pelvar/mirvoconsol", "mirvoconsole", false},
      {"/opt/pelvar/mirvoapp", "mirvoconsole", false},
      // Only ASCII letters fold: "é" and "É" stay different.
      {"/opt/caf\xC3\xA9", "CAF\xC3\x89", false},
      {"/opt/caf\xC3\xA9", "CAF\xC3\xA9", true},
      // Windows: the snapshot's file name, and the image path with its drive.
      {"mirvoconsole.exe", "MirvoConsole.EXE", true},
      {"mirvoconsole.exe", "mirvoconsole", false},
      {"C:/Program Files/Pelvar/mirvoconsole.exe", "mirvoconsole.exe", true},
      {"C:/Program Files/Pelvar/mirvoconsole.exe", "c:/program files/pelvar/MIRVOCONSOLE.exe", true},
      {"C:/Program Files/Pelvar/mirvoconsole.exe", "D:/Program Files/Pelvar/mirvoconsole.exe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExeNameMatches(c.process_exe, c.exe_name), c.matches) << c.process_exe << " vs " << c.exe_name;
  }
}

}  // namespace
}  // namespace pelvar::app
