#pragma once

// The page server process that sharing launches, watched while it lives: the
// app learns when it ends, whatever the cause, and whether it listens on the
// port it was given.

#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <string>

namespace pelvar::app {

class PageServer : public QObject {
  Q_OBJECT
 public:
  // How long a launched page server may take to listen on its port before it
  // counts as failed. It takes milliseconds; the rest is for a busy machine.
  static constexpr std::chrono::milliseconds kListenDeadline{15000};

  // For the page server's executable `executable` (a full path).
  explicit PageServer(std::string executable, std::chrono::milliseconds listen_deadline = kListenDeadline,
                      QObject* parent = nullptr);
  ~PageServer() override;  // ends a page server still running, as End does

  // Launches the page server (no arguments, the app's working folder, stdin
  // and stdout on /dev/null, stderr kept for the report, a session of its
  // own so a terminal's Ctrl+C does not reach it) and watches it from then
  // on: Failed when it ends, or when it has not listened on `port` within the
  // deadline. Ends a page server this object launched before.
  void Launch(std::uint16_t port);
  // True from Launch until the page server has ended, failed or been ended.
  bool running() const { return process_ != nullptr; }
  // True once the page server has been seen listening on its port.
  bool listening() const { return listening_; }
  // The process id of the running page server; 0 when none runs.
  qint64 pid() const;
  // Ends the page server without a report: SIGTERM, then SIGKILL when it is
  // still there after KillTask's grace; returns once it is gone.
  void End();

 signals:
  // The page server does not serve and is gone: it ended, failed to start or
  // did not listen in time. `why` tells it in a sentence, with the server's
  // own message when it wrote one.
  void Failed(const QString& why);

 private:
  void KeepOutput();
  void Finished(int exit_code, QProcess::ExitStatus status);
  void CheckListening();
  // Ends the page server and reports `why`.
  void Fail(const std::string& why);

  std::string executable_;
  std::chrono::milliseconds listen_deadline_;
  QProcess* process_ = nullptr;  // a child of this object while it runs
  std::uint16_t port_ = 0;
  bool listening_ = false;
  QTimer listen_check_;
  std::chrono::steady_clock::time_point launched_at_;
  std::string output_;  // the start of what it wrote on stderr
};

}  // namespace pelvar::app
