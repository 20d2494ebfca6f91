#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace pelvar::app {

// Turns SIGTERM, SIGINT and SIGHUP (the end of the desktop session, a
// terminal's Ctrl+C, a service manager's stop) into a call of `end` on the
// window thread, so the program ends as through Exit: the page server is
// ended and the stop image written. One instance per process.
class SessionEnd : public QObject {
  Q_OBJECT
 public:
  explicit SessionEnd(std::function<void()> end);
  ~SessionEnd() override;

 private:
  std::function<void()> end_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace pelvar::app
