// Black-box runs of the real mirvoapp from a temporary app folder, each test
// with its own X server.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/app/app_binary_fixture.h"
#include "tests/app/fake_tray.h"
#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;

using AppBinaryTest = test::AppBinaryFixture;

TEST_F(AppBinaryTest, RunsFromAnyWorkingFolderAndEndsWithZero) {
  test::TempDir elsewhere;
  auto app = Launch({}, elsewhere.path());
  ASSERT_TRUE(WindowAppears("^Pelvar Screen Sharing - \\[ Stop \\]$"));
  EXPECT_TRUE(test::IsRegularFile(folder_.web("desktop.jpg")));
  EXPECT_EQ(test::ReadFile(folder_.web("memo.txt")), "Hello World!\r\n");
  app->Signal(SIGTERM);  // the end of the session
  EXPECT_EQ(app->WaitForExit(), 0);
  EXPECT_FALSE(fs::exists(folder_ / "mirvo.ini")) << "closing stores nothing";
}

TEST_F(AppBinaryTest, SecondCopyEndsAtOnceWithZero) {
  auto first = Launch();
  ASSERT_TRUE(WindowAppears("^Pelvar Screen Sharing"));
  auto second = Launch();
  EXPECT_EQ(second->WaitForExit(), 0);
  // Same executable name in another folder, same sign-in: refused as well.
  test::AppFolder other({"mirvoapp", "mirvoconsole"}, false);
  ChildProcess third({other / "mirvoapp"}, Env());
  EXPECT_EQ(third.WaitForExit(), 0);
  EXPECT_FALSE(fs::exists(other.web("desktop.jpg"))) << "the refused copy wrote nothing";
  EXPECT_TRUE(first->Running());
  EXPECT_EQ(Windows("^Pelvar Screen Sharing", true).size(), 1u) << "one main window";
}

TEST_F(AppBinaryTest, MissingWebFolderShowsItsErrorBox) {
  fs::remove_all(folder_ / "web");
  const auto before = FilesInFolder();
  auto app = Launch();
  ASSERT_TRUE(WindowAppears("^mirvoapp$")) << "the caption is the executable's name";
  EXPECT_TRUE(Windows("Pelvar", false).empty()) << "no main window";
  // The box holds the single-instance lock from the start.
  auto second = Launch();
  EXPECT_EQ(second->WaitForExit(), 0);
  EXPECT_TRUE(app->Running()) << "the box waits for the user";
  PressReturn(Windows("^mirvoapp$", true).at(0));
  EXPECT_EQ(app->WaitForExit(), 0);
  EXPECT_EQ(FilesInFolder(), before) << "nothing written";
}

TEST_F(AppBinaryTest, MissingServerShowsItsErrorBox) {
  fs::remove(folder_ / "mirvoconsole");
  fs::create_directory(folder_ / "mirvoconsole");  // a folder of that name does not count
  const auto before = FilesInFolder();
  auto app = Launch();
  ASSERT_TRUE(WindowAppears("^mirvoapp$"));
  EXPECT_TRUE(Windows("Pelvar", false).empty());
  PressReturn(Windows("^mirvoapp$", true).at(0));
  EXPECT_EQ(app->WaitForExit(), 0);
  EXPECT_EQ(FilesInFolder(), before) << "nothing written";
}

TEST_F(AppBinaryTest, AutomaticStartSharesFromTheTray) {
  test::FakeSystemTray tray(xvfb_.display());
  folder_.WriteSettings("Speed=200\r\nAutomaticstart=1\r\n");
  auto app = Launch();
  ASSERT_TRUE(test::WaitUntil([&] { return test::PortAnswers(folder_.port()); })) << "the page server runs";
  ASSERT_TRUE(WindowAppears("^Pelvar Screen Sharing - \\[ Start \\] - [0-9][0-9]:[0-9][0-9]$", false))
      << "sharing, with the time since Start in the caption";
  EXPECT_TRUE(test::WaitUntil([&] { return Windows("^Pelvar Screen Sharing", true).empty(); }))
      << "the window waits in the tray";
  app->Signal(SIGTERM);
  EXPECT_EQ(app->WaitForExit(), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return !test::PortAnswers(folder_.port()); })) << "the page server ended";
}

TEST_F(AppBinaryTest, AutomaticStartWithoutATrayLeavesTheWindowOnScreen) {
  folder_.WriteSettings("Automaticstart=1\r\n");
  auto app = Launch();
  ASSERT_TRUE(test::WaitUntil([&] { return test::PortAnswers(folder_.port()); }));
  ASSERT_TRUE(WindowAppears("^Pelvar Screen Sharing - \\[ Start \\]"));
  app->Signal(SIGTERM);
  EXPECT_EQ(app->WaitForExit(), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return !test::PortAnswers(folder_.port()); }));
}

}  // namespace
}  // namespace pelvar::app
