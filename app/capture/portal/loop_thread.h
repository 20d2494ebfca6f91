#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

// A thread that runs a GLib main context of its own with a PipeWire loop in
// it, for code that speaks D-Bus through GDBus and receives a PipeWire
// stream: both are driven by the one context, so their callbacks never run
// at the same time.

struct pw_context;
struct pw_loop;

namespace pelvar::capture {

// Something scheduled on a LoopThread: a task to run soon or after a delay.
// Destroying (or Cancel) takes it off before it runs, from any thread; after
// it ran, both do nothing.
class ScheduledTask {
 public:
  ScheduledTask() = default;
  explicit ScheduledTask(GSource* source) : source_(source) {}
  ~ScheduledTask() { Cancel(); }
  ScheduledTask(ScheduledTask&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
  ScheduledTask& operator=(ScheduledTask&& other) noexcept;
  ScheduledTask(const ScheduledTask&) = delete;
  ScheduledTask& operator=(const ScheduledTask&) = delete;

  void Cancel();
  // Whether it was scheduled and is neither cancelled nor run.
  bool Pending() const;

 private:
  GSource* source_ = nullptr;
};

class LoopThread {
 public:
  // Makes the context and starts PipeWire's client library; no thread yet.
  LoopThread();
  // Stop, when Start was called.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Starts the thread: it makes the PipeWire loop and context, runs `begin`,
  // then the context until Stop, then `end` (the PipeWire context still
  // there), and takes the loop down. Once only.
  void Start(std::function<void()> begin, std::function<void()> end);
  // Asks the thread to finish and waits for it. Safe to call more than once,
  // from any thread but its own.
  void Stop();
  // Stop was asked: whatever the thread runs now is on its way out.
  bool stopping() const { return stopping_; }

  GMainContext* context() const { return context_; }
  // The PipeWire context of the loop: on the thread, from `begin` until the
  // end of `end`. Null when PipeWire's client library could not make one.
  pw_context* pipewire() const { return pw_context_; }

  // Runs `task` on the thread at its next turn. GLib allows this from any
  // thread, but its locks are invisible to ThreadSanitizer: post from the
  // thread itself, or hand the task's data over by other means.
  ScheduledTask Post(std::function<void()> task);
  // Runs `task` on the thread once `delay` has passed; as Post.
  ScheduledTask After(std::chrono::milliseconds delay, std::function<void()> task);
  // On the thread: runs the context's turns until `done` says so (for a
  // shutdown that waits for answers already on their way).
  void RunUntil(const std::function<bool()>& done);

 private:
  void Run(const std::function<void()>& begin, const std::function<void()>& end);
  void StartPipeWireLoop();
  void StopPipeWireLoop();
  ScheduledTask Schedule(GSource* source, std::function<void()> task);

  GMainContext* const context_;
  std::atomic<bool> stopping_{false};
  // The thread's own.
  pw_loop* loop_ = nullptr;
  GSource* loop_source_ = nullptr;
  pw_context* pw_context_ = nullptr;
  std::thread thread_;
};

}  // namespace pelvar::capture
