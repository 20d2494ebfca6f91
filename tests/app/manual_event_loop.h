#pragma once

// An event loop for tests of the app's core, driven by hand: its clock moves
// only when the test advances it, the timers run as it passes their time,
// posted tasks run when the test says so, and launched processes are fakes
// whose output, end or failure to start the test decides. No toolkit, no
// real time: the core's tests run the same on every build.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_loop.h"

namespace pelvar::test {

// A process launched through the manual loop, as the test sees it; it
// outlives the ChildProcess object that the core holds.
class FakeProcess {
 public:
  FakeProcess(std::string executable, app::ChildProcessCallbacks callbacks, std::int64_t pid);

  const std::string& executable() const { return executable_; }
  std::int64_t pid() const { return pid_; }
  // From the launch until it ended, failed to start or was ended.
  bool running() const { return running_; }
  // The core called End (or let the process go while it ran).
  bool ended_by_core() const { return ended_by_core_; }

  // What the process does, each told to the core as the loop tells it (the
  // test stands for the loop here); nothing once it no longer runs.
  void WriteError(std::string_view piece);
  void Exit(const app::ProcessEnd& end);
  void FailToStart(const std::string& reason);

  // For the ChildProcess object of the core.
  void EndByCore();

 private:
  std::string executable_;
  app::ChildProcessCallbacks callbacks_;
  std::int64_t pid_;
  bool running_ = true;
  bool ended_by_core_ = false;
};

class ManualEventLoop final : public app::EventLoop {
 public:
  ManualEventLoop();
  ~ManualEventLoop() override;

  std::chrono::steady_clock::time_point Now() const override { return now_; }
  std::unique_ptr<app::Timer> NewTimer(std::function<void()> on_timeout, std::string name) override;
  void Post(std::function<void()> task) override;
  std::unique_ptr<app::ChildProcess> Launch(const std::string& executable,
                                            app::ChildProcessCallbacks callbacks) override;

  // Runs the posted tasks, those they post in turn included, until none is
  // left; returns how many ran.
  int RunPosted();
  // Moves the clock on by `span`: each active timer runs whenever its time
  // comes on the way, the earliest first, and the tasks posted by then run
  // after each. The clock then stands at the end of `span`.
  void Advance(std::chrono::milliseconds span);
  // The timer named `name` made here and still alive; null when none.
  const app::Timer* TimerNamed(const std::string& name) const;
  // Every process launched, in order.
  const std::vector<std::shared_ptr<FakeProcess>>& processes() const { return processes_; }

  class ManualTimer;

 private:
  std::chrono::steady_clock::time_point now_;
  std::vector<ManualTimer*> timers_;  // alive ones; each removes itself
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;  // under posted_mutex_
  std::vector<std::shared_ptr<FakeProcess>> processes_;
  std::int64_t next_pid_ = 4000;
};

}  // namespace pelvar::test
