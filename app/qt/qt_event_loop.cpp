#include "app/qt/qt_event_loop.h"

#include <unistd.h>

#include <QByteArray>
#include <QMetaObject>
#include <QProcess>
#include <QString>
#include <QTimer>
#include <utility>

#include "app/kill_task.h"

namespace pelvar::app {

namespace {

// Deletes a Qt object now, or, while one of its own signals is being
// delivered (a callback let its owner go), once that delivery is through.
template <class T>
void DeleteSafely(std::unique_ptr<T> object, bool in_own_signal) {
  if (!object) return;
  if (in_own_signal) {
    object.release()->deleteLater();  // Qt's deferred delete takes it over
  }
}

// Runs `callback` (a copy: it may destroy the object that holds the
// original) with `busy` set while it runs, as long as `busy`'s owner lives.
template <class Callback, class... Args>
void Dispatch(bool& busy, const std::shared_ptr<int>& alive, Callback callback, Args&&... args) {
  if (!callback) return;
  const std::weak_ptr<int> still_there = alive;
  busy = true;
  callback(std::forward<Args>(args)...);
  if (still_there.lock()) busy = false;
}

class QtTimer final : public Timer {
 public:
  QtTimer(QObject* context, std::function<void()> on_timeout, const std::string& name)
      : timer_(std::make_unique<QTimer>(context)), on_timeout_(std::move(on_timeout)) {
    timer_->setObjectName(QString::fromStdString(name));
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { Dispatch(busy_, alive_, on_timeout_); });
  }
  ~QtTimer() override {
    timer_->stop();
    alive_.reset();
    DeleteSafely(std::move(timer_), busy_);
  }

  void Start(std::chrono::milliseconds interval) override {
    interval_ = interval;
    timer_->start(static_cast<int>(interval.count()));
  }
  void Stop() override { timer_->stop(); }
  bool active() const override { return timer_->isActive(); }
  std::chrono::milliseconds interval() const override { return interval_; }

 private:
  std::unique_ptr<QTimer> timer_;
  std::function<void()> on_timeout_;
  std::chrono::milliseconds interval_{0};
  bool busy_ = false;  // on_timeout_ runs
  std::shared_ptr<int> alive_ = std::make_shared<int>();
};

class QtChildProcess final : public ChildProcess {
 public:
  QtChildProcess(const std::string& executable, ChildProcessCallbacks callbacks)
      : process_(std::make_unique<QProcess>()), callbacks_(std::move(callbacks)) {
    QProcess& process = *process_;
    process.setProgram(QString::fromStdString(executable));
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setReadChannel(QProcess::StandardError);
    process.setChildProcessModifier([] { ::setsid(); });
    QObject::connect(&process, &QProcess::readyReadStandardError, [this] { PassOutput(); });
    QObject::connect(&process, &QProcess::finished, [this](int exit_code, QProcess::ExitStatus status) {
      if (!running_) return;
      if (!PassOutput()) return;
      running_ = false;
      Dispatch(busy_, alive_, callbacks_.ended,
               ProcessEnd{.by_signal = status == QProcess::CrashExit, .number = exit_code});
    });
    QObject::connect(&process, &QProcess::errorOccurred, [this](QProcess::ProcessError error) {
      // A crash also ends in finished(), which tells it. The failure to
      // start may come inside start() itself: it is told from the loop.
      if (error != QProcess::FailedToStart || !running_) return;
      running_ = false;
      QMetaObject::invokeMethod(
          process_.get(),
          [this, alive = std::weak_ptr<int>(alive_), reason = process_->errorString().toStdString()] {
            if (alive.lock() && !ended_) Dispatch(busy_, alive_, callbacks_.failed_to_start, reason);
          },
          Qt::QueuedConnection);
    });
    running_ = true;
    process.start();
  }
  ~QtChildProcess() override {
    End(kKillTaskGrace, kKillTaskAfterKill);
    alive_.reset();
    DeleteSafely(std::move(process_), busy_);
  }

  std::int64_t pid() const override { return running_ ? process_->processId() : 0; }
  bool running() const override { return running_; }

  void End(std::chrono::milliseconds grace, std::chrono::milliseconds after_kill) override {
    running_ = false;
    if (ended_) return;
    ended_ = true;
    process_->disconnect();
    if (process_->state() == QProcess::NotRunning) return;
    process_->terminate();
    if (!process_->waitForFinished(static_cast<int>(grace.count()))) {
      process_->kill();
      process_->waitForFinished(static_cast<int>(after_kill.count()));
    }
  }

 private:
  // Passes on what the child wrote on stderr; false when the callback let
  // this object go.
  bool PassOutput() {
    const QByteArray output = process_->readAllStandardError();
    if (output.isEmpty()) return true;
    const std::weak_ptr<int> still_there = alive_;
    Dispatch(busy_, alive_, callbacks_.error_output, std::string_view(output.constData(), static_cast<std::size_t>(output.size())));
    return !still_there.expired() && running_;
  }

  std::unique_ptr<QProcess> process_;
  ChildProcessCallbacks callbacks_;
  bool running_ = false;
  bool ended_ = false;  // End has run: no callback any more
  bool busy_ = false;   // a callback runs
  std::shared_ptr<int> alive_ = std::make_shared<int>();
};

}  // namespace

QtEventLoop::QtEventLoop(QObject* context) : context_(context), posts_(std::make_unique<QObject>()) {}

QtEventLoop::~QtEventLoop() = default;

std::chrono::steady_clock::time_point QtEventLoop::Now() const { return std::chrono::steady_clock::now(); }

std::unique_ptr<Timer> QtEventLoop::NewTimer(std::function<void()> on_timeout, std::string name) {
  return std::make_unique<QtTimer>(context_, std::move(on_timeout), name);
}

void QtEventLoop::Post(std::function<void()> task) {
  QMetaObject::invokeMethod(posts_.get(), std::move(task), Qt::QueuedConnection);
}

std::unique_ptr<ChildProcess> QtEventLoop::Launch(const std::string& executable, ChildProcessCallbacks callbacks) {
  return std::make_unique<QtChildProcess>(executable, std::move(callbacks));
}

}  // namespace pelvar::app
