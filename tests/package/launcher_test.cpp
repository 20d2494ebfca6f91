// The launcher of the installed package, run from an unpacked package with the
// user's data folder in a temporary place.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "tests/package/package_support.h"
#include "tests/package/process_scan.h"

namespace pelvar::test {
namespace {

namespace fs = std::filesystem;

std::string Get(int port, const std::string& path) {
  const std::string response =
      HttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

TEST(Launcher, RunsTheAppFromTheUsersCopyUpdatingShippedFilesAndKeepingTheUsers) {
  const UnpackedPackage package;
  const std::string shipped = package.app_folder();
  const TempDir home;
  const std::string data = home / "data";
  const std::string copy = data + "/pelvar-screen-sharing";
  fs::create_directories(copy + "/web");
  fs::create_directories(copy + "/.shipped/web");
  const int port = FreeTcpPort();

  // The user's own files from an earlier run.
  const std::string settings = "[Configuration]\r\nPort=" + std::to_string(port) +
                               "\r\nSpeed=1000\r\nShowMousePointer=1\r\nGrayScale=0\r\nScreen12=0\r\n"
                               "Automaticstart=1\r\nTitle=From the launcher\r\n";
  WriteFile(copy + "/mirvo.ini", settings);
  WriteFile(copy + "/web/memo.txt", "Bring a pencil\r\n");
  // Files of an older version: a stale page server, an icon nobody edited...
  WriteFile(copy + "/mirvoconsole", "an older page server");
  fs::permissions(copy + "/mirvoconsole", fs::perms::owner_all);
  WriteFile(copy + "/web/favicon.ico", "older icon");
  WriteFile(copy + "/.shipped/web/favicon.ico", "older icon");
  // ...and a page template that the user edited.
  const std::string edited = ReadFile(shipped + "/web/default.html") + "<!-- edited by the teacher -->\n";
  WriteFile(copy + "/web/default.html", edited);
  WriteFile(copy + "/.shipped/web/default.html", "older template");

  const Xvfb display;
  const TempDir runtime;
  ChildProcess launcher({package / "usr/bin/pelvar-screen-sharing"}, {{"HOME", home.path()},
                                                                      {"XDG_DATA_HOME", data},
                                                                      {"XDG_RUNTIME_DIR", runtime.path()},
                                                                      {"DISPLAY", display.display()},
                                                                      {"WAYLAND_DISPLAY", ""},
                                                                      {"XDG_SESSION_TYPE", ""},
                                                                      {"QT_QPA_PLATFORM", "xcb"}});
  const bool answers = WaitUntil([&] { return PortAnswers(port); }, std::chrono::seconds(60));
  // End what the launcher started, whatever the checks find.
  struct EndAll {
    ChildProcess& app;
    std::string folder;
    ~EndAll() {
      app.Signal(SIGTERM);
      app.WaitForExit();
      for (const pid_t pid : ProcessesRunningFrom(folder)) ::kill(pid, SIGTERM);
      WaitUntil([&] { return ProcessesRunningFrom(folder).empty(); });
    }
  } end_all{launcher, copy};
  ASSERT_TRUE(answers) << launcher.Stderr();

  // The launcher became the app of the user's copy, which started the copy's page server.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(launcher.pid()) + "/exe").string(), copy + "/mirvoapp");
  EXPECT_FALSE(ProcessesOfExecutable(copy + "/mirvoconsole").empty());
  for (const char* program : {"mirvoapp", "mirvoconsole"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy + "/" + program))) << program << " is copied, not linked";
    EXPECT_EQ(ReadFile(copy + "/" + program), ReadFile(shipped + "/" + program)) << program;
  }
  EXPECT_EQ(ReadFile(copy + "/docs/guide.html"), ReadFile(shipped + "/docs/guide.html"));
  EXPECT_EQ(ReadFile(copy + "/web/favicon.ico"), ReadFile(shipped + "/web/favicon.ico"));
  EXPECT_EQ(ReadFile(copy + "/web/default.html"), edited);
  EXPECT_NE(launcher.Stderr().find("kept your edited " + copy + "/web/default.html"), std::string::npos);

  // The page comes from the user's settings, edited template and memo.
  const std::string page = Get(port, "/");
  EXPECT_NE(page.find("From the launcher"), std::string::npos) << page;
  EXPECT_NE(page.find("edited by the teacher"), std::string::npos);
  EXPECT_EQ(Get(port, "/memo.txt"), "Bring a pencil\r\n");
  EXPECT_NE(ReadFile(copy + "/mirvo.ini").find("Title=From the launcher\r\n"), std::string::npos);
}

}  // namespace
}  // namespace pelvar::test
