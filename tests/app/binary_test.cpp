// Black-box runs of the real mirvoapp from a temporary app folder, each test
// with its own X server.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>

#include "tests/app/app_binary_fixture.h"
#include "tests/app/fake_tray.h"
#include "tests/package/process_scan.h"
#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

// No display to reach: Qt cannot start its platform. The app says so and
// ends with 0, having started and written nothing.
TEST_F(AppBinaryTest, NoDisplayToReachEndsWithZeroAndAMessage) {
  int free_display = 4000;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(free_display))) ++free_display;
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"an X display that is not there", {{"DISPLAY", ":" + std::to_string(free_display)}}},
      {"no display named at all", {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}},
      {"a Wayland display that is not there", {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"WAYLAND_DISPLAY", "gone-0"}}},
  };
  const auto before = FilesInFolder();
  for (const Case& c : cases) {
    auto app = Launch({}, {}, c.env);
    EXPECT_EQ(app->WaitForExit(), 0) << c.what << "\n" << app->Stderr();
    EXPECT_NE(app->Stderr().find("mirvoapp: The window cannot be shown: no display can be reached"),
              std::string::npos)
        << c.what << "\n" << app->Stderr();
    EXPECT_TRUE(test::ProcessesOfExecutable(folder_ / "mirvoconsole").empty()) << c.what;
    EXPECT_EQ(FilesInFolder(), before) << c.what << ": nothing written";
  }
}

const char kStopCaption[] = "^Pelvar Screen Sharing - \\[ Stop \\]$";
const char kStartCaption[] = "^Pelvar Screen Sharing - \\[ Start \\]";
const char kPauseCaption[] = "^Pelvar Screen Sharing - \\[ Pause \\]$";
// The default error report's caption is the application's title alone.
const char kErrorReportCaption[] = "^Pelvar Screen Sharing$";

// SIGTERM, SIGINT or SIGHUP while a box of the start-up waits for the user:
// the box goes, and the program ends with 0, having started nothing.
TEST_F(AppBinaryTest, ASignalWhileAStartUpBoxIsOpenEndsWithZero) {
  struct Case {
    const char* what;
    std::function<void(test::AppFolder&, std::map<std::string, std::string>&)> prepare;
    const char* box;  // the box's caption
    int signal_number;
  };
  test::TempDir cache;
  const Case cases[] = {
      {"no web folder", [](auto& folder, auto&) { fs::remove_all(folder / "web"); }, "^mirvoapp$", SIGTERM},
      {"no page server", [](auto& folder, auto&) { fs::remove(folder / "mirvoconsole"); }, "^mirvoapp$", SIGINT},
      {"a lock folder that is not the user's own",
       [&](auto&, auto& env) {
         env["XDG_RUNTIME_DIR"] = "";
         env["XDG_CACHE_HOME"] = cache.path();
         fs::create_symlink("/tmp", cache / "pelvar");
       },
       "^mirvoapp$", SIGHUP},
      {"unreadable settings (reported while the window is made)",
       [](auto& folder, auto&) { fs::create_directory(folder / "mirvo.ini"); }, kErrorReportCaption, SIGTERM},
  };
  for (const auto& c : cases) {
    test::AppFolder folder({"mirvoapp", "mirvoconsole"}, false);
    auto env = Env();
    c.prepare(folder, env);
    ChildProcess app({folder / "mirvoapp"}, env);
    ASSERT_TRUE(WindowAppears(c.box)) << c.what;
    app.Signal(c.signal_number);
    EXPECT_EQ(app.WaitForExit(), 0) << c.what;
    EXPECT_TRUE(test::ProcessesOfExecutable(folder / "mirvoconsole").empty()) << c.what;
  }
}

// Whatever sharing is doing, a signal ends the app with 0 and the page
// server with it.
TEST_F(AppBinaryTest, ASignalEndsThePageServerInEveryState) {
  struct Case {
    const char* what;
    std::vector<const char*> keys;  // F9 starts in Stop and Pause and pauses in Start
    const char* caption;
    int signal_number;
  };
  const Case cases[] = {
      {"Start", {"F9"}, kStartCaption, SIGTERM},
      {"Pause", {"F9", "F9"}, kPauseCaption, SIGINT},
      {"Start out of Pause", {"F9", "F9", "F9"}, kStartCaption, SIGHUP},
  };
  folder_.WriteSettings("Speed=200\r\n");
  for (const auto& c : cases) {
    auto app = Launch();
    ASSERT_TRUE(WindowAppears(kStopCaption)) << c.what;
    for (const char* key : c.keys) {
      const auto before = Windows("^Pelvar Screen Sharing", true);
      ASSERT_FALSE(before.empty());
      PressKey(before.at(0), key);
      ASSERT_TRUE(test::WaitUntil([&] { return test::PortAnswers(folder_.port()); })) << c.what;
    }
    ASSERT_TRUE(WindowAppears(c.caption)) << c.what;
    ASSERT_FALSE(test::ProcessesOfExecutable(folder_ / "mirvoconsole").empty()) << c.what;
    app->Signal(c.signal_number);
    EXPECT_EQ(app->WaitForExit(), 0) << c.what;
    EXPECT_TRUE(test::ProcessesOfExecutable(folder_ / "mirvoconsole").empty())
        << c.what << ": " << test::Describe(test::ProcessesOfExecutable(folder_ / "mirvoconsole"));
    EXPECT_FALSE(test::PortAnswers(folder_.port())) << c.what;
  }
}

// A page server left from an earlier run that does not end at once (here it
// is stopped, so SIGTERM waits): the app waits for it, kills it after a grace,
// and only then starts its own, which serves.
TEST_F(AppBinaryTest, ALeftoverServerThatDoesNotEndAtOnceMakesWayForTheNewOne) {
  folder_.WriteSettings("Speed=200\r\nAutomaticstart=1\r\n");
  test::WriteFile(folder_.web("desktop.jpg"), "\xFF\xD8 a frame \xFF\xD9");
  test::WriteFile(folder_.web("memo.txt"), "Hello World!\r\n");
  ChildProcess leftover({folder_ / "mirvoconsole"}, Env());
  ASSERT_TRUE(test::WaitUntil([&] { return test::PortAnswers(folder_.port()); }));
  ASSERT_EQ(::kill(leftover.pid(), SIGSTOP), 0);
  auto app = Launch();
  EXPECT_EQ(leftover.WaitForExit(), 128 + SIGKILL) << "the leftover is gone";
  EXPECT_TRUE(test::WaitUntil([&] {
    return test::HttpExchange(folder_.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 2s).starts_with("HTTP/1.1 200");
  })) << "the new page server serves";
  EXPECT_TRUE(WindowAppears(kStartCaption));
  app->Signal(SIGTERM);
  EXPECT_EQ(app->WaitForExit(), 0);
}

}  // namespace
}  // namespace pelvar::app
