// The Win32 event loop headless under wine: timers and posted tasks on the
// window thread, and the real mirvoconsole.exe launched and ended through it.

#include "app/windows/win32_event_loop.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/page_server_checks.h"
#include "common/native_handles.h"
#include "tests/support/test_support.h"
#include "tests/windows/test_processes.h"

namespace pelvar::app::windows {
namespace {

using namespace std::chrono_literals;

// True once process `pid` has ended (or no process has that id any more).
bool Gone(std::int64_t pid) {
  const UniqueFile process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return !process || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

class Win32EventLoopTest : public ::testing::Test {
 protected:
  // Runs the loop until every task posted so far, and everything posted
  // before them, has run.
  void Drain() {
    bool reached = false;
    loop_.Post([&] { reached = true; });
    ASSERT_TRUE(loop_.RunUntil([&] { return reached; }, test::kDeadline));
  }

  const DWORD window_thread_ = ::GetCurrentThreadId();
  Win32EventLoop loop_;
};

TEST_F(Win32EventLoopTest, TimersRunOnTheWindowThread) {
  std::vector<DWORD> threads;
  auto repeating = loop_.NewTimer([&] { threads.push_back(::GetCurrentThreadId()); }, "repeating");
  EXPECT_FALSE(repeating->active());
  repeating->Start(20ms);
  EXPECT_TRUE(repeating->active());
  EXPECT_EQ(repeating->interval(), 20ms);
  EXPECT_TRUE(threads.empty()) << "never inside Start";
  ASSERT_TRUE(loop_.RunUntil([&] { return threads.size() >= 3; }, test::kDeadline));
  repeating->Stop();
  const auto fired = threads.size();
  Drain();
  EXPECT_EQ(threads.size(), fired) << "no callback after Stop";
  for (const DWORD thread : threads) EXPECT_EQ(thread, window_thread_);
}

TEST_F(Win32EventLoopTest, ATimerStoppedOrDestroyedByItsOwnCallback) {
  int once = 0;
  std::unique_ptr<Timer> one_shot;
  one_shot = loop_.NewTimer([&] { ++once, one_shot->Stop(); }, "");
  int destroyed_runs = 0;
  std::unique_ptr<Timer> self_destroying;
  self_destroying = loop_.NewTimer([&] { ++destroyed_runs, self_destroying.reset(); }, "");
  int witness_runs = 0;
  auto witness = loop_.NewTimer([&] { ++witness_runs; }, "");
  one_shot->Start(10ms);
  self_destroying->Start(10ms);
  // The witness's interval is far longer: by its third run the others had
  // many chances to run again.
  witness->Start(100ms);
  ASSERT_TRUE(loop_.RunUntil([&] { return witness_runs >= 3; }, test::kDeadline));
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(one_shot->active());
  EXPECT_EQ(destroyed_runs, 1);
  EXPECT_EQ(self_destroying, nullptr);
}

TEST_F(Win32EventLoopTest, TimersInTheOrderTheyAreDue) {
  // Three one-shot timers started together, the last one due first: each
  // runs once, earliest due first (a timer found due late still comes after
  // one that was due before it).
  std::vector<int> order;
  std::vector<std::unique_ptr<Timer>> timers;
  for (int i = 0; i < 3; ++i) {
    timers.push_back(loop_.NewTimer([&, i] {
      order.push_back(i);
      timers[static_cast<size_t>(i)]->Stop();
    }, ""));
  }
  timers[0]->Start(600ms);
  timers[1]->Start(300ms);
  timers[2]->Start(10ms);
  ASSERT_TRUE(loop_.RunUntil([&] { return order.size() == 3; }, test::kDeadline));
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
}

TEST_F(Win32EventLoopTest, TasksPostedFromAnotherThreadRunOnTheWindowThreadInOrder) {
  std::vector<int> ran;
  std::vector<DWORD> threads;
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i) {
      loop_.Post([&, i] {
        ran.push_back(i);
        threads.push_back(::GetCurrentThreadId());
      });
    }
  });
  ASSERT_TRUE(loop_.RunUntil([&] { return ran.size() == 200; }, test::kDeadline));
  poster.join();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
  for (const DWORD thread : threads) EXPECT_EQ(thread, window_thread_);
  bool ran_inside = false;
  loop_.Post([&] { ran_inside = true; });
  EXPECT_FALSE(ran_inside) << "never inside Post";
  Drain();
  EXPECT_TRUE(ran_inside);
}

// What a child told, in the order it was told.
struct Told {
  std::string output;
  std::optional<ProcessEnd> end;
  std::optional<std::string> failure;
  bool output_after_end = false;
  ChildProcessCallbacks Callbacks() {
    return {[this](std::string_view piece) {
              output_after_end = output_after_end || end.has_value();
              output += piece;
            },
            [this](const ProcessEnd& ended) { end = ended; },
            [this](const std::string& reason) { failure = reason; }};
  }
};

TEST_F(Win32EventLoopTest, ThePageServerListensAndEndLeavesNothingRunning) {
  test::ServerFolder folder;
  Told told;
  auto child = loop_.Launch(folder.exe(), told.Callbacks());
  ASSERT_TRUE(child->running());
  const std::int64_t pid = child->pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return ProcessListensOn(pid, folder.port()) || told.end; }, test::kDeadline))
      << told.output;
  ASSERT_FALSE(told.end) << told.output;
  // A handle of our own, to read its exit code once it is gone.
  const UniqueFile watched(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  ASSERT_TRUE(watched);
  child->End(3s, 2s);
  EXPECT_FALSE(child->running());
  EXPECT_EQ(child->pid(), 0);
  EXPECT_TRUE(Gone(pid)) << "gone when End returns";
  DWORD exit_code = STILL_ACTIVE;
  EXPECT_TRUE(::GetExitCodeProcess(watched.get(), &exit_code));
  EXPECT_EQ(exit_code, 0u) << "ended with exit code 0, as KillTask ends it";
  EXPECT_TRUE(test::ListenOn(folder.port(), "dual")) << "its port is free";
  child.reset();
  Drain();
  EXPECT_FALSE(told.end) << "no callback after End";
  EXPECT_FALSE(told.failure);
}

TEST_F(Win32EventLoopTest, ThePageServerOnATakenPortEndsWithItsMessage) {
  test::ServerFolder folder;
  const UniqueSocket taken = test::ListenOn(folder.port(), "dual");
  ASSERT_TRUE(taken);
  Told told;
  auto child = loop_.Launch(folder.exe(), told.Callbacks());
  const std::int64_t pid = child->pid();
  ASSERT_TRUE(loop_.RunUntil([&] { return told.end.has_value(); }, test::kDeadline));
  EXPECT_FALSE(child->running());
  EXPECT_EQ(child->pid(), 0);
  EXPECT_TRUE(Gone(pid));
  EXPECT_FALSE(told.output_after_end) << "the output is told before the end";
  EXPECT_FALSE(told.end->by_signal);
  EXPECT_EQ(PageServerEndMessage(*told.end, told.output),
            "The page server has ended: Binding of socket failed: " + std::to_string(folder.port()))
      << "exit code " << told.end->number;
  EXPECT_FALSE(told.failure);
}

TEST_F(Win32EventLoopTest, AProgramThatCannotStartIsToldLater) {
  test::TempDir dir;
  Told told;
  auto child = loop_.Launch(dir / "missing/mirvoconsole.exe", told.Callbacks());
  EXPECT_FALSE(told.failure) << "never inside Launch";
  ASSERT_TRUE(loop_.RunUntil([&] { return told.failure.has_value(); }, test::kDeadline));
  EXPECT_FALSE(told.failure->empty());
  EXPECT_FALSE(child->running());
  EXPECT_EQ(child->pid(), 0);
  Drain();
  EXPECT_FALSE(told.end) << "nothing else follows";
  EXPECT_TRUE(told.output.empty());
}

TEST_F(Win32EventLoopTest, TheChildsObjectDestroyedByItsEndCallback) {
  test::ServerFolder folder;
  const UniqueSocket taken = test::ListenOn(folder.port(), "dual");
  ASSERT_TRUE(taken);
  std::unique_ptr<ChildProcess> child;
  bool ended = false;
  child = loop_.Launch(folder.exe(), {nullptr, [&](const ProcessEnd&) {
                                        ended = true;
                                        child.reset();
                                      },
                                      nullptr});
  ASSERT_TRUE(loop_.RunUntil([&] { return ended; }, test::kDeadline));
  EXPECT_EQ(child, nullptr);
}

// The whole line the tool writes to `path` (its heir's process id), once written.
std::optional<DWORD> HeirWritten(const std::string& path) {
  std::string text;
  try {
    text = test::ReadFile(path);
  } catch (const std::exception&) {
    return std::nullopt;  // not yet there
  }
  if (!text.ends_with('\n')) return std::nullopt;
  return static_cast<DWORD>(std::stoul(text));
}

// A child that handed its error output on to a process that outlives it:
// the pipe never reports its end, and yet destroying the child's object
// (as the window does at Exit) returns once the child is ended.
TEST_F(Win32EventLoopTest, AnHeirOfTheChildsErrorOutputDoesNotHoldItsDestruction) {
  test::TempDir dir;
  const std::string heir_file = dir / "heir";
  ASSERT_TRUE(::SetEnvironmentVariableA("PELVAR_HEIR_FILE", heir_file.c_str()));
  Told told;
  auto child = loop_.Launch(test::TestToolsDir() + "/stderr_heir_tool.exe", told.Callbacks());
  ::SetEnvironmentVariableA("PELVAR_HEIR_FILE", nullptr);
  std::optional<DWORD> heir_pid;
  ASSERT_TRUE(loop_.RunUntil([&] { return (heir_pid = HeirWritten(heir_file)) || told.end; }, test::kDeadline))
      << "the tool did not start its heir: " << told.output;
  ASSERT_TRUE(heir_pid) << "the tool ended: " << told.output;
  const UniqueFile heir(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, *heir_pid));
  ASSERT_TRUE(heir) << "the heir ended already";

  // Destroyed on a thread of its own, so that a destruction that never
  // returns fails the test instead of holding it.
  std::atomic<bool> destroyed = false;
  std::thread destroying([&] {
    child.reset();
    destroyed = true;
  });
  const bool returned = test::WaitUntil([&] { return destroyed.load(); }, test::kDeadline);
  ::TerminateProcess(heir.get(), 1);  // the pipe's end comes now at the latest
  destroying.join();
  EXPECT_TRUE(returned) << "the destruction waited for the heir";
  Drain();
  EXPECT_FALSE(told.end) << "no callback after the child's object is gone";
}

}  // namespace
}  // namespace pelvar::app::windows
