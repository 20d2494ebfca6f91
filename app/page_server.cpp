#include "app/page_server.h"

#include <unistd.h>

#include <utility>

#include "app/kill_task.h"
#include "app/page_server_checks.h"

namespace pelvar::app {

namespace {

// How often a launched page server is looked at until it listens.
constexpr std::chrono::milliseconds kListenCheckInterval{50};
// What is kept of the page server's stderr: its report is one line.
constexpr std::size_t kKeptOutput = 4096;

}  // namespace

PageServer::PageServer(std::string executable, std::chrono::milliseconds listen_deadline, QObject* parent)
    : QObject(parent), executable_(std::move(executable)), listen_deadline_(listen_deadline) {
  listen_check_.setInterval(kListenCheckInterval);
  connect(&listen_check_, &QTimer::timeout, this, &PageServer::CheckListening);
}

PageServer::~PageServer() { End(); }

qint64 PageServer::pid() const { return process_ != nullptr ? process_->processId() : 0; }

void PageServer::Launch(std::uint16_t port) {
  End();
  port_ = port;
  listening_ = false;
  output_.clear();
  process_ = new QProcess(this);
  process_->setProgram(QString::fromStdString(executable_));
  process_->setStandardInputFile(QProcess::nullDevice());
  process_->setStandardOutputFile(QProcess::nullDevice());
  process_->setReadChannel(QProcess::StandardError);
  process_->setChildProcessModifier([] { ::setsid(); });
  connect(process_, &QProcess::readyReadStandardError, this, &PageServer::KeepOutput);
  connect(process_, &QProcess::finished, this, &PageServer::Finished);
  connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    // A crash also ends in finished(), which reports it.
    if (error == QProcess::FailedToStart) {
      Fail("The page server could not be started: " + process_->errorString().toStdString());
    }
  });
  launched_at_ = std::chrono::steady_clock::now();
  process_->start();
  if (process_ != nullptr) listen_check_.start();
}

void PageServer::End() {
  listen_check_.stop();
  QProcess* process = std::exchange(process_, nullptr);
  if (process == nullptr) return;
  process->disconnect(this);
  if (process->state() != QProcess::NotRunning) {
    process->terminate();
    if (!process->waitForFinished(static_cast<int>(kKillTaskGrace.count()))) {
      process->kill();
      process->waitForFinished(static_cast<int>(kKillTaskAfterKill.count()));
    }
  }
  // Later: End may run inside one of the process's own signals.
  process->deleteLater();
}

void PageServer::KeepOutput() {
  const QByteArray output = process_->readAllStandardError();
  if (output_.size() < kKeptOutput) {
    output_.append(output.constData(), std::min<std::size_t>(output.size(), kKeptOutput - output_.size()));
  }
}

void PageServer::Finished(int exit_code, QProcess::ExitStatus status) {
  KeepOutput();
  Fail(PageServerEndMessage({.by_signal = status == QProcess::CrashExit, .number = exit_code}, output_));
}

void PageServer::CheckListening() {
  if (process_ == nullptr || listening_) return;
  const qint64 pid = process_->processId();
  if (pid > 0 && ProcessListensOn(static_cast<pid_t>(pid), port_)) {
    listening_ = true;
    listen_check_.stop();
    // A program that listened on the port first, on the side the page
    // server left free (IPv6 beside its IPv4), would answer the viewers who
    // reach this computer that way: no sharing beside it.
    if (OthersListenOn(static_cast<pid_t>(pid), port_)) {
      Fail("Another program listens on port " + std::to_string(port_) +
           " too, so viewers could reach it instead of the page server. Choose another port, or end that "
           "program.");
    }
  } else if (std::chrono::steady_clock::now() - launched_at_ > listen_deadline_) {
    Fail("The page server does not listen on port " + std::to_string(port_) + ".");
  }
}

void PageServer::Fail(const std::string& why) {
  End();
  emit Failed(QString::fromStdString(why));
}

}  // namespace pelvar::app
