#pragma once

// The event loop of the Qt window: QTimer, queued calls and QProcess behind
// the core's EventLoop interface (app/event_loop.h).

#include <QObject>
#include <memory>

#include "app/event_loop.h"

namespace pelvar::app {

class QtEventLoop final : public EventLoop {
 public:
  // Timers are made children of `context` (the window), so that they carry
  // its thread and can be found by their names; `context` must outlive the
  // timers made here. The loop runs on the thread that makes it.
  explicit QtEventLoop(QObject* context);
  ~QtEventLoop() override;  // tasks still queued are dropped

  std::chrono::steady_clock::time_point Now() const override;
  std::unique_ptr<Timer> NewTimer(std::function<void()> on_timeout, std::string name) override;
  void Post(std::function<void()> task) override;
  std::unique_ptr<ChildProcess> Launch(const std::string& executable, ChildProcessCallbacks callbacks) override;

 private:
  QObject* context_;
  // The receiver of posted tasks: its end drops the ones still queued.
  std::unique_ptr<QObject> posts_;
};

}  // namespace pelvar::app
