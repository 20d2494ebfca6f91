// The sharing session on the Win32 event loop with the real mirvoconsole.exe
// and a fake screen source: Start, Pause and Stop as the window drives them,
// and nothing left running after.

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "app/kill_task.h"
#include "app/page_server_checks.h"
#include "app/sharing_session.h"
#include "app/windows/win32_event_loop.h"
#include "common/native_handles.h"
#include "tests/app/fake_source.h"
#include "tests/support/test_support.h"
#include "tests/windows/test_processes.h"

namespace pelvar::app {
namespace {

// True when no handle with SYNCHRONIZE rights can be opened for `pid`, or when that handle is
// already signalled because the process has exited; the zero wait never blocks.
bool Gone(std::int64_t pid) {
  const UniqueFile process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return !process || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

TEST(WindowsSessionTest, StartPauseStopWithTheRealPageServer) {
  test::AppFolder folder({"mirvoconsole.exe"});
  windows::Win32EventLoop loop;
  test::FakeSources sources;
  AppSettings settings;
  settings.Port = folder.port();
  settings.Speed = 100;
  std::vector<std::string> events;
  int ticks = 0;
  SessionEvents told;
  told.TransitionDone = [&](SharingState state) { events.push_back("done " + std::to_string(state)); };
  told.Ticked = [&](std::int32_t) { ++ticks; };
  told.PageServerFailed = [&](const std::string& why) { events.push_back("server: " + why); };
  SharingSession session(loop, folder.dir() + "/", {[&] { return settings; }, [] { return CaptureOptions{}; }},
                         sources.Factory(), told);
  const auto port = static_cast<std::uint16_t>(folder.port());

  session.Start();
  const std::int64_t pid = session.page_server().pid();
  ASSERT_GT(pid, 0);
  // Ends once the page server listens on the port and the timer has ticked twice, or early as soon
  // as a second event arrives, since anything after "done 1" means a failure; the last event then
  // becomes the assertion's message.
  ASSERT_TRUE(loop.RunUntil([&] { return (ProcessListensOn(pid, port) && ticks >= 2) || events.size() > 1; },
                            test::kDeadline))
      << (events.empty() ? "" : events.back());
  EXPECT_EQ(events, (std::vector<std::string>{"done 1"}));

  // Pause stops only the tick timer: the page server process keeps running.
  session.Pause();
  EXPECT_EQ(session.state(), kPause);
  EXPECT_FALSE(session.timer().active());
  EXPECT_FALSE(Gone(pid)) << "the page server serves on through Pause";

  // Stop must end the process and free its port before it returns, because both are checked right
  // after the call.
  session.Stop();
  EXPECT_EQ(session.state(), kStop);
  EXPECT_TRUE(Gone(pid)) << "Stop ends the page server";
  EXPECT_TRUE(test::ListenOn(port, "dual")) << "its port is free";
  // A posted task runs only after what was queued before it, so events that Stop left on the loop
  // are delivered before the list is compared.
  bool drained = false;
  loop.Post([&] { drained = true; });
  ASSERT_TRUE(loop.RunUntil([&] { return drained; }, test::kDeadline));
  EXPECT_EQ(events, (std::vector<std::string>{"done 1", "done 2", "done 0"})) << "no failure told";
}

// A page server ended from outside while it serves reports exit code 0 under
// wine (TerminateProcess with 0 here): sharing stops, and the presenter reads
// that it ended unexpectedly, not the reasons of a silent start-up end.
TEST(WindowsSessionTest, APageServerEndedFromOutsideWhileServingIsToldAsUnexpected) {
  test::AppFolder folder({"mirvoconsole.exe"});
  windows::Win32EventLoop loop;
  test::FakeSources sources;
  AppSettings settings;
  settings.Port = folder.port();
  settings.Speed = 100;
  std::vector<std::string> failures;
  SessionEvents told;
  told.PageServerFailed = [&](const std::string& why) { failures.push_back(why); };
  SharingSession session(loop, folder.dir() + "/", {[&] { return settings; }, [] { return CaptureOptions{}; }},
                         sources.Factory(), told);

  session.Start();
  const std::int64_t pid = session.page_server().pid();
  ASSERT_GT(pid, 0);
  // Waits for the session's own view that the server listens, so the termination below hits a
  // serving process rather than one still starting.
  ASSERT_TRUE(loop.RunUntil([&] { return session.page_server().listening() || !failures.empty(); }, test::kDeadline))
      << "the session sees it listen";
  ASSERT_TRUE(failures.empty()) << failures.front();
  {
    // The inner scope closes the process handle before the loop runs again.
    const UniqueFile process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    ASSERT_TRUE(process);
    // Exit code 0 makes the end look like a silent start-up end; the session must still report it
    // as unexpected because it was already serving.
    ASSERT_TRUE(::TerminateProcess(process.get(), 0));
  }
  ASSERT_TRUE(loop.RunUntil([&] { return !failures.empty(); }, test::kDeadline));
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "The page server has ended unexpectedly while sharing, without a message (exit code 0)."}));
  // An unexpected end also moves the session to the stopped state.
  EXPECT_EQ(session.state(), kStop);
}

}  // namespace
}  // namespace pelvar::app
