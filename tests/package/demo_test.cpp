// scripts/demo on a machine without a display: started on a copy of the built
// app folder, asked over HTTP, ended by a signal, and nothing left behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "tests/package/process_scan.h"
#include "tests/support/test_support.h"

namespace pelvar::test {
namespace {

struct DemoCase {
  const char* name;
  int signal_number;
  bool own_settings;  // the app folder already has the user's mirvo.ini
};
void PrintTo(const DemoCase& demo_case, std::ostream* out) { *out << demo_case.name; }

class Demo : public testing::TestWithParam<DemoCase> {};

TEST_P(Demo, SharesAVirtualDisplayPrintsTheAddressAndEndsEverythingOnSignal) {
  const DemoCase& demo_case = GetParam();
  const AppFolder folder({"mirvoapp", "mirvoconsole"}, /*runtime_files=*/false);
  const std::string port = std::to_string(folder.port());
  if (demo_case.own_settings) folder.WriteSettings("Automaticstart=1\r\nTitle=My own title\r\n");
  const std::string own_settings = demo_case.own_settings ? ReadFile(folder / "mirvo.ini") : "";

  // Every process started below the demo inherits this entry, so a left-over is found by it.
  const std::string tag = "PELVAR_DEMO_TEST_RUN=" + std::to_string(::getpid()) + "-" + port;
  auto env = folder.Env();
  env["DISPLAY"] = "";  // no display: the demo brings its own
  env["WAYLAND_DISPLAY"] = "";
  env["XDG_SESSION_TYPE"] = "";
  env["PELVAR_DEMO_PORT"] = port;
  env[tag.substr(0, tag.find('='))] = tag.substr(tag.find('=') + 1);
  ChildProcess demo({"/bin/bash", PELVAR_SOURCE_DIR "/scripts/demo", folder.dir()}, env);

  const std::string local_address = "http://127.0.0.1:" + port;
  const bool printed =
      WaitUntil([&] { return demo.Stdout().find(local_address) != std::string::npos; }, std::chrono::seconds(90));
  std::string page;
  if (printed) page = HttpExchange(folder.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string settings = ReadFile(folder / "mirvo.ini");
  demo.Signal(demo_case.signal_number);
  const auto exit_code = demo.WaitForExit(std::chrono::seconds(60));

  ASSERT_TRUE(printed) << demo.Stdout() << demo.Stderr();
  EXPECT_EQ(page.substr(0, page.find("\r\n")).find(" 200"), 8u) << page.substr(0, 200);
  EXPECT_NE(page.find(demo_case.own_settings ? "My own title" : "Pelvar Screen Sharing demo"), std::string::npos);
  EXPECT_NE(demo.Stdout().find("Press Ctrl+C to end."), std::string::npos);
  if (demo_case.own_settings) {
    EXPECT_EQ(demo.Stdout().find("demo: wrote"), std::string::npos);
    EXPECT_NE(settings.find("Title=My own title\r\n"), std::string::npos) << settings;
  } else {
    EXPECT_NE(settings.find("Automaticstart=1\r\n"), std::string::npos) << settings;
  }
  EXPECT_NE(settings.find("Port=" + port + "\r\n"), std::string::npos) << settings;

  EXPECT_EQ(exit_code, 128 + demo_case.signal_number) << demo.Stderr();
  // The demo waits for what it ends; still, give the kernel a moment to tidy up.
  WaitUntil([&] { return ProcessesWithEnvironment(tag).empty() && ProcessesRunningFrom(folder.dir()).empty(); },
            std::chrono::seconds(10));
  const auto left = ProcessesWithEnvironment(tag);
  EXPECT_TRUE(left.empty()) << Describe(left);
  const auto from_folder = ProcessesRunningFrom(folder.dir());
  EXPECT_TRUE(from_folder.empty()) << Describe(from_folder);
}

INSTANTIATE_TEST_SUITE_P(Signals, Demo,
                         testing::Values(DemoCase{"CtrlCWithFreshFolder", SIGINT, false},
                                         DemoCase{"TermWithOwnSettings", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DemoScript, RefusesAFolderWhoseSettingsDoNotStartSharing) {
  const AppFolder folder({"mirvoapp", "mirvoconsole"}, /*runtime_files=*/false);
  folder.WriteSettings("Automaticstart=0\r\n");
  auto env = folder.Env();
  env["DISPLAY"] = "";
  ChildProcess demo({"/bin/bash", PELVAR_SOURCE_DIR "/scripts/demo", folder.dir()}, env);
  EXPECT_EQ(demo.WaitForExit(), 1);
  EXPECT_NE(demo.Stderr().find("\"Automatic start\" off"), std::string::npos) << demo.Stderr();
  EXPECT_TRUE(ProcessesRunningFrom(folder.dir()).empty());
}

}  // namespace
}  // namespace pelvar::test
