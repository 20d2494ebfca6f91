#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

class QSocketNotifier;

namespace pelvar::app {

// Turns SIGTERM, SIGINT and SIGHUP (the end of the desktop session, a
// terminal's Ctrl+C, a service manager's stop) into a call on the window
// thread, so that every end of the program is an orderly one with exit code
// 0. One instance per process, made first thing in main: a signal that comes
// before anything can handle it waits for Watch.
class SessionEnd : public QObject {
  Q_OBJECT
 public:
  // Catches the three signals from now on.
  SessionEnd();
  // The signals stay caught, and are ignored from then on: the program is
  // ending anyway.
  ~SessionEnd() override;

  // Once the application object exists: each signal, one that came before
  // included, runs `end` on this thread. A later call replaces `end` (before
  // the window exists, ending means leaving every event loop, message boxes
  // included; then, the window's Exit).
  void Watch(std::function<void()> end);
  // Whether a signal has asked the program to end.
  bool requested() const { return requested_; }

 private:
  std::function<void()> end_;
  QPointer<QSocketNotifier> notifier_;  // a child of the application object
  bool requested_ = false;
};

}  // namespace pelvar::app
