#pragma once

// What the app's sharing core needs of the window's event loop: repeating
// timers, tasks posted to the window thread, and a watched child process.
// The core (sharing session, page server watch, form logic) knows only this
// interface; each window toolkit implements it (app/qt/qt_event_loop.h with
// Qt; the Win32 window its own), and the tests drive a hand-advanced one.
//
// Threading. One thread runs the loop: the window thread. Every call below
// is made on it, and every callback (timer, posted task, child process) runs
// on it, except Post, which any thread may call. A callback never runs inside
// the call that set it up or that ends it (Start, Launch, End, a destructor):
// always later, from the loop itself, so the caller's state is whole when it
// runs. A callback may stop, end or destroy the very timer or child process
// that calls it (the page server watch lets its child go when it ends):
// implementations touch nothing of theirs after a callback returns.
//
// Lifetimes. A Timer or ChildProcess calls back only while it exists: its
// destructor ends it with no callback afterwards. A posted task, however, may
// run after the object that posted it is gone (it was queued from another
// thread, or the poster went away in between). A task that touches an
// object must guard itself, for example with a std::weak_ptr to a token that
// the object owns, checked at the start of the task. Tasks still queued when
// the loop itself ends are dropped without running.
//
// No platform types appear here: process ids are std::int64_t, strings UTF-8.
//
// History of this interface (a Win32 implementation follows it):
//   1. first version.
//   2. a callback may destroy the object that calls it (said under Threading).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/page_server_checks.h"  // ProcessEnd

namespace pelvar::app {

// A repeating timer of the window thread: its callback runs every interval
// while it is active. A one-shot deadline is this timer stopped by its own
// callback.
class Timer {
 public:
  virtual ~Timer() = default;
  // Starts, or restarts, the timer: the first callback one `interval` from
  // now, then every `interval`. An interval of 0 runs the callback at every
  // turn of the loop with nothing else to do.
  virtual void Start(std::chrono::milliseconds interval) = 0;
  // No callback after this returns, until the next Start.
  virtual void Stop() = 0;
  virtual bool active() const = 0;
  // The interval of the last Start (0 before the first).
  virtual std::chrono::milliseconds interval() const = 0;
};

// What a child process tells, each on the window thread.
struct ChildProcessCallbacks {
  // A piece of what the child wrote on its stderr, as it came (not split
  // into lines; a long message may come in several pieces).
  std::function<void(std::string_view piece)> error_output;
  // The child has ended: its exit code, or the signal that ended it. The
  // error output it wrote before has been told first.
  std::function<void(const ProcessEnd& end)> ended;
  // The child could not be started at all (no such file, no right to run
  // it): `reason` is the system's own sentence. Nothing else follows.
  std::function<void(const std::string& reason)> failed_to_start;
};

// A child process launched by EventLoop::Launch, watched until it ends. The
// destructor ends it as End does, when it still runs.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // The child's process id while it runs; 0 once it has ended, failed to
  // start or been ended.
  virtual std::int64_t pid() const = 0;
  // True from the launch until `ended` or `failed_to_start` has been told,
  // or End has been called.
  virtual bool running() const = 0;
  // Asks the child to end (SIGTERM on Linux; on Windows the process is ended
  // outright), waits up to `grace` for it, then kills it and waits up to
  // `after_kill` more. Returns once it is gone (or the waits are over). No
  // callback of this child runs after End has been called, not even one
  // already on its way.
  virtual void End(std::chrono::milliseconds grace, std::chrono::milliseconds after_kill) = 0;
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // The loop's clock: the time the core measures intervals and deadlines
  // with (a test's loop keeps its own time).
  virtual std::chrono::steady_clock::time_point Now() const = 0;

  // A new timer, stopped, that runs `on_timeout` while active. `name` names
  // it where the toolkit can show names (Qt's object name, which the window's
  // tests look a timer up by); it may be empty.
  virtual std::unique_ptr<Timer> NewTimer(std::function<void()> on_timeout, std::string name) = 0;

  // Runs `task` later on the window thread, never inside this call. Any
  // thread may call it; tasks posted from one thread run in the order they
  // were posted. See "Lifetimes" above: the task guards what it touches.
  virtual void Post(std::function<void()> task) = 0;

  // Launches `executable` (a full path) with no arguments, no window of its
  // own (hidden), in the app's working folder, stdin and stdout on the null
  // device and stderr captured for `callbacks.error_output`. On Linux the
  // child gets a session of its own (setsid), so a terminal's Ctrl+C does not
  // reach it. A child that cannot be started is told by
  // `callbacks.failed_to_start`, later, as every callback is; the object is
  // returned all the same.
  virtual std::unique_ptr<ChildProcess> Launch(const std::string& executable, ChildProcessCallbacks callbacks) = 0;
};

}  // namespace pelvar::app
