#pragma once

// The event loop of the Win32 window: timers and posted tasks through a
// message-only window of the thread that makes it, child processes started
// hidden with their error output read by a thread of their own. Whatever
// pumps that thread's messages (the window's GetMessage loop, or RunUntil)
// runs the callbacks.

#include <chrono>
#include <functional>
#include <memory>

#include "app/event_loop.h"

namespace pelvar::app::windows {

class Win32EventLoop final : public EventLoop {
 public:
  // Made on the window thread, which must pump messages for it. Throws
  // std::runtime_error when the message window cannot be made.
  Win32EventLoop();
  ~Win32EventLoop() override;
  Win32EventLoop(const Win32EventLoop&) = delete;
  Win32EventLoop& operator=(const Win32EventLoop&) = delete;

  std::chrono::steady_clock::time_point Now() const override;
  std::unique_ptr<Timer> NewTimer(std::function<void()> on_timeout, std::string name) override;
  void Post(std::function<void()> task) override;
  std::unique_ptr<ChildProcess> Launch(const std::string& executable, ChildProcessCallbacks callbacks) override;

  // Pumps this thread's messages until `done` holds or `deadline` passes;
  // returns `done`'s last answer. For a program without a window loop of
  // its own (tests, a console tool).
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline);

  struct Shared;  // the message window and the queue of posted tasks

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace pelvar::app::windows
