/*
 * Runs a GLib main context on a thread of its own and drives a PipeWire loop from it by watching
 * the loop's file descriptor, so GDBus and PipeWire callbacks share that one thread. A scheduled
 * task is a heap-owned std::function attached to a GLib source and freed by the source's destroy
 * notification. ScheduledTask keeps a reference to that source, so the task can be taken off
 * before it fires. On the thread the order is: make the context the default, build the PipeWire
 * loop, run begin, iterate until stopping_, run end, take PipeWire down, run what is still due,
 * and leave the context.
 */
#include "app/capture/portal/loop_thread.h"

// clang-format off
#include <glib-unix.h>
#include <pipewire/pipewire.h>
// clang-format on

#include <memory>
#include <mutex>

namespace pelvar::capture {

namespace {

void InitPipeWire() {
  static std::once_flag once;
  // pw_init runs at most once per process, however many LoopThreads are made.
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

using Task = std::function<void()>;

gboolean RunTask(gpointer task) {
  (*static_cast<Task*>(task))();
  // Each task runs once: removing the source makes GLib destroy it, which calls DeleteTask.
  return G_SOURCE_REMOVE;
}

void DeleteTask(gpointer task) { const std::unique_ptr<Task> owned(static_cast<Task*>(task)); }

gboolean IteratePipeWire(gint, GIOCondition, gpointer loop) {
  // A timeout of 0 dispatches what PipeWire has ready without blocking the GLib context.
  pw_loop_iterate(static_cast<pw_loop*>(loop), 0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

ScheduledTask& ScheduledTask::operator=(ScheduledTask&& other) noexcept {
  if (this != &other) {
    // The source held before is cancelled first, so its task cannot run after being replaced.
    Cancel();
    source_ = std::exchange(other.source_, nullptr);
  }
  return *this;
}

void ScheduledTask::Cancel() {
  if (source_ == nullptr) return;
  // Destroying a source that already ran (or runs now) is allowed and does
  // nothing more; the task itself is freed once GLib lets go of it.
  g_source_destroy(source_);
  // Drops the reference taken over from Schedule; the context lets go of its own on destroy.
  g_source_unref(source_);
  source_ = nullptr;
}

bool ScheduledTask::Pending() const { return source_ != nullptr && !g_source_is_destroyed(source_); }

LoopThread::LoopThread() : context_(g_main_context_new()) { InitPipeWire(); }

LoopThread::~LoopThread() {
  Stop();
  g_main_context_unref(context_);
}

void LoopThread::Start(std::function<void()> begin, std::function<void()> end) {
  thread_ = std::thread([this, begin = std::move(begin), end = std::move(end)] { Run(begin, end); });
}

void LoopThread::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  // Wakes an iteration blocked in Run so the loop sees stopping_ and leaves.
  g_main_context_wakeup(context_);
  thread_.join();
}

void LoopThread::Run(const std::function<void()>& begin, const std::function<void()>& end) {
  // As the thread default, this context receives the callbacks of GDBus calls started on this
  // thread.
  g_main_context_push_thread_default(context_);
  StartPipeWireLoop();
  if (begin) begin();
  while (!stopping_) g_main_context_iteration(context_, TRUE);
  if (end) end();
  StopPipeWireLoop();
  // Whatever is still due (the destroy notifications of what was
  // unsubscribed or cancelled) runs before the context is left.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
}

void LoopThread::StartPipeWireLoop() {
  loop_ = pw_loop_new(nullptr);
  if (loop_ == nullptr) return;  // pipewire() stays null; its users say so
  pw_loop_enter(loop_);
  loop_source_ = g_unix_fd_source_new(pw_loop_get_fd(loop_), G_IO_IN);
  // No destroy notify is given: loop_ is owned here and freed by StopPipeWireLoop.
  g_source_set_callback(loop_source_, G_SOURCE_FUNC(&IteratePipeWire), loop_, nullptr);
  g_source_attach(loop_source_, context_);
  pw_context_ = pw_context_new(loop_, nullptr, 0);
}

void LoopThread::StopPipeWireLoop() {
  // The PipeWire context goes first, then the GLib watch on the fd, and the loop itself last, so
  // nothing is left that uses a destroyed loop.
  if (pw_context_ != nullptr) pw_context_destroy(pw_context_);
  pw_context_ = nullptr;
  if (loop_source_ != nullptr) {
    g_source_destroy(loop_source_);
    g_source_unref(loop_source_);
    loop_source_ = nullptr;
  }
  if (loop_ != nullptr) {
    pw_loop_leave(loop_);
    pw_loop_destroy(loop_);
    loop_ = nullptr;
  }
}

ScheduledTask LoopThread::Schedule(GSource* source, std::function<void()> task) {
  auto owned = std::make_unique<Task>(std::move(task));
  // The task passes to the source; DeleteTask frees it when the source is destroyed, whether it
  // ran or was cancelled.
  g_source_set_callback(source, &RunTask, owned.release(), &DeleteTask);
  g_source_attach(source, context_);
  // The source's first reference passes to the ScheduledTask; attaching gave the context a
  // reference of its own.
  return ScheduledTask(source);
}

ScheduledTask LoopThread::Post(std::function<void()> task) { return Schedule(g_idle_source_new(), std::move(task)); }

ScheduledTask LoopThread::After(std::chrono::milliseconds delay, std::function<void()> task) {
  return Schedule(g_timeout_source_new(static_cast<guint>(delay.count())), std::move(task));
}

void LoopThread::RunUntil(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(context_, TRUE);
}

}  // namespace pelvar::capture
