// The app's process and address services on Windows, against the real
// mirvoconsole.exe of this build in a temporary app folder.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

#include "app/kill_task.h"
#include "app/local_ip.h"
#include "app/page_server_checks.h"
#include "tests/support/test_support.h"
#include "tests/windows/test_processes.h"

namespace pelvar::app {
namespace {

using test::ServerFolder;
using test::WindowsChild;

// A page server started from its folder, once it listens on its port.
std::unique_ptr<WindowsChild> StartServer(const ServerFolder& folder) {
  // The server starts with no arguments and with the folder as its working directory.
  auto server = std::make_unique<WindowsChild>(folder.exe(), std::vector<std::string>{}, folder.dir());
  // The wait also ends if the server quits, so a server that fails at its start is reported by the
  // next expectation instead of holding the test until the deadline.
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessListensOn(server->pid(), folder.port()) || !server->Running(); }));
  EXPECT_TRUE(server->Running()) << "the page server ended at its start";
  return server;
}

// True under wine, whose TCP tables give no owning process (0 for every
// socket): the listening checks then take a running process to hold one of
// the port's listeners, and cannot tell a process that listens nowhere.
bool OwnersUnknown() {
  // Wine's ntdll exports wine_get_version and Windows' does not, so finding that export is what
  // tells the two apart.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// listen_tool.exe holding `family` of `port` ("none": nothing at all).
std::unique_ptr<WindowsChild> StartHolder(const test::TempDir& dir, std::uint16_t port, const std::string& family) {
  // The ready file is named after the family, so holders of different families in one directory
  // each wait on their own file.
  const std::string ready = dir / ("ready-" + family);
  auto holder = std::make_unique<WindowsChild>(test::TestToolsDir() + "/listen_tool.exe",
                                               std::vector<std::string>{std::to_string(port), family, ready});
  // listen_tool creates the ready file once it holds its socket; the wait also ends early if the
  // tool exits.
  EXPECT_TRUE(test::WaitUntil([&] { return test::IsRegularFile(ready) || !holder->Running(); }));
  EXPECT_TRUE(holder->Running()) << "listen_tool could not hold " << family << " of port " << port;
  return holder;
}

TEST(WindowsKillTaskTest, EndsThePageServerAndReturnsOnceItIsGone) {
  ServerFolder folder;
  const auto server = StartServer(folder);
  test::TempDir dir;
  // A running process that is not the page server, started before KillTask, so the test can show
  // that KillTask leaves it alone.
  const auto witness = StartHolder(dir, 0, "none");
  KillTask("mirvoconsole.exe");
  EXPECT_FALSE(server->Running()) << "gone when KillTask returns";
  EXPECT_EQ(server->WaitForExit(), 0u) << "ended with exit code 0, as the Linux build ends on SIGTERM";
  // A dual-stack listener on the port succeeds only if nothing still holds either family of it.
  EXPECT_TRUE(test::ListenOn(folder.port(), "dual")) << "the port is free again at once";
  EXPECT_TRUE(witness->Running()) << "another program is left alone";
}

TEST(WindowsKillTaskTest, NameMatchTable) {
  struct Case {
    std::string what;
    std::string exe_name;
    bool ends;
  };
  ServerFolder folder;
  // A target matches if it is the file name in any letter case or the server's whole path with
  // either kind of slash. A name without .exe, a path in another folder or a prefix of the name
  // leaves the server running.
  const Case cases[] = {
      {"file name", "mirvoconsole.exe", true},
      {"other letter case", "MirvoConsole.EXE", true},
      {"whole path", folder.exe(), true},
      {"whole path with backslashes", [&] {
         std::string path = folder.exe();
         std::replace(path.begin(), path.end(), '/', '\\');
         return path;
       }(),
       true},
      {"whole path in other case", [&] {
         std::string path = folder.exe();
         // Only ASCII letters are raised to capitals, by subtracting 32: 'm' (109) becomes 'M'
         // (77).
         std::transform(path.begin(), path.end(), path.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
         return path;
       }(),
       true},
      {"without .exe", "mirvoconsole", false},
      {"other folder", "C:/elsewhere/mirvoconsole.exe", false},
      {"prefix of the name", "mirvocons", false},
  };
  for (const auto& c : cases) {
    // Each case starts a fresh server, because a case that ends the server leaves none for the
    // next one.
    const auto server = StartServer(folder);
    KillTask(c.exe_name);
    if (c.ends) {
      EXPECT_FALSE(server->Running()) << c.what;
    } else {
      EXPECT_TRUE(server->Running()) << c.what;
      // Where the case left the server running, it is ended here by its file name. ASSERT stops
      // the loop if that fails, since the next StartServer would find the port taken.
      KillTask("mirvoconsole.exe");
      ASSERT_FALSE(server->Running()) << c.what;
    }
  }
}

TEST(WindowsKillTaskTest, NeverTheCallingProcess) {
  wchar_t own[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, own, MAX_PATH), 0u);
  std::wstring name(own);
  // Keeps what follows the last slash or backslash. With no separator, npos + 1 wraps to 0 and the
  // whole string is kept.
  name = name.substr(name.find_last_of(L"\\/") + 1);
  KillTask(std::string(name.begin(), name.end()));
  // The test passes just by getting this far: had KillTask ended its own caller, the run would
  // have stopped here.
  KillTask("windows_app_tests.exe");
  SUCCEED() << "still running";
}

TEST(WindowsProcessListensOnTest, ThePageServerOnItsPortOnly) {
  ServerFolder folder;
  auto server = StartServer(folder);
  EXPECT_TRUE(ProcessListensOn(server->pid(), folder.port()));
  EXPECT_FALSE(ProcessListensOn(server->pid(), static_cast<std::uint16_t>(test::FreeTcpPort()))) << "another port";
  EXPECT_FALSE(OthersListenOn(server->pid(), folder.port())) << "it holds both families itself";
  test::TempDir dir;
  const auto idle = StartHolder(dir, 0, "none");
  // Under wine a running process is taken to hold a listener, so only Windows can check a process
  // that listens nowhere.
  if (!OwnersUnknown()) {
    EXPECT_FALSE(ProcessListensOn(idle->pid(), folder.port())) << "a process that listens nowhere";
  }
  EXPECT_FALSE(ProcessListensOn(idle->pid(), static_cast<std::uint16_t>(test::FreeTcpPort())))
      << "nothing listens on that port at all";
  // The pid is kept before the reset, so the check can ask about a process that no longer exists.
  const auto pid = server->pid();
  server.reset();  // ended
  EXPECT_FALSE(ProcessListensOn(pid, folder.port())) << "an ended process";
}

TEST(WindowsOthersListenOnTest, AnotherProgramOnTheOtherFamily) {
  const auto port = static_cast<std::uint16_t>(test::FreeTcpPort());
  const auto self = static_cast<ProcessId>(::GetCurrentProcessId());
  // Our socket takes only the IPv4 side of the port, which leaves its IPv6 side free for another
  // program.
  const UniqueSocket ours = test::ListenOn(port, "ipv4");
  ASSERT_TRUE(ours);
  EXPECT_TRUE(ProcessListensOn(self, port));
  EXPECT_FALSE(OthersListenOn(self, port)) << "only ours";
  test::TempDir dir;
  auto other = StartHolder(dir, port, "ipv6");
  EXPECT_TRUE(OthersListenOn(self, port)) << "another program on the IPv6 side";
  EXPECT_TRUE(ProcessListensOn(self, port)) << "ours still counts as ours";
  EXPECT_TRUE(ProcessListensOn(other->pid(), port)) << "the other program holds its side";
  other.reset();
  EXPECT_FALSE(OthersListenOn(self, port)) << "the other one ended";
}

TEST(WindowsAddressTest, TheMachinesAddressNotLoopback) {
  const auto source = SystemAddressSource();
  const auto up = source->UpInterfaceAddresses();
  ASSERT_FALSE(up.empty()) << "no interface that is up";
  for (const auto& address : up) EXPECT_FALSE(IsLoopback(address)) << address;
  if (const auto routed = source->DefaultRouteAddress()) {
    EXPECT_NE(std::find(up.begin(), up.end(), *routed), up.end()) << *routed << " is an address of an interface";
  }
  const std::string chosen = GetLocalIP();
  EXPECT_FALSE(IsLoopback(chosen)) << chosen;
  EXPECT_NE(chosen, "0.0.0.0");
  // The chosen address may hold only digits and dots, so an IPv6 address or a host name would fail
  // here.
  EXPECT_EQ(chosen.find_first_not_of("0123456789."), std::string::npos) << chosen;
}

}  // namespace
}  // namespace pelvar::app
