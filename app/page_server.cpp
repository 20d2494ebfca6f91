#include "app/page_server.h"

#include <algorithm>
#include <utility>

#include "app/kill_task.h"
#include "app/page_server_checks.h"

namespace pelvar::app {

namespace {

// What is kept of the page server's stderr: its report is one line.
constexpr std::size_t kKeptOutput = 4096;

}  // namespace

ListenChecks ListenChecks::System() {
  return {.listens = [](std::int64_t pid, std::uint16_t port) { return ProcessListensOn(static_cast<pid_t>(pid), port); },
          .others_listen = [](std::int64_t pid,
                              std::uint16_t port) { return OthersListenOn(static_cast<pid_t>(pid), port); }};
}

PageServer::PageServer(EventLoop& loop, std::string executable, FailedListener on_failed,
                       std::chrono::milliseconds listen_deadline, ListenChecks checks)
    : loop_(loop),
      executable_(std::move(executable)),
      on_failed_(std::move(on_failed)),
      listen_deadline_(listen_deadline),
      checks_(std::move(checks)),
      listen_check_(loop_.NewTimer([this] { CheckListening(); }, "PageServerListenCheck")) {}

PageServer::~PageServer() { End(); }

std::int64_t PageServer::pid() const { return process_ != nullptr ? process_->pid() : 0; }

void PageServer::Launch(std::uint16_t port) {
  End();
  port_ = port;
  listening_ = false;
  output_.clear();
  launched_at_ = loop_.Now();
  process_ = loop_.Launch(executable_,
                          {.error_output = [this](std::string_view piece) { KeepOutput(piece); },
                           .ended = [this](const ProcessEnd& end) { Fail(PageServerEndMessage(end, output_, Stage())); },
                           .failed_to_start = [this](const std::string& reason) {
                             Fail("The page server could not be started: " + reason);
                           }});
  listen_check_->Start(kListenCheckInterval);
}

void PageServer::End() {
  listen_check_->Stop();
  // Taken out first: End may run inside one of the process's own callbacks,
  // and the process object goes when this returns.
  std::unique_ptr<ChildProcess> process = std::move(process_);
  if (process != nullptr) process->End(kKillTaskGrace, kKillTaskAfterKill);
}

void PageServer::KeepOutput(std::string_view piece) {
  if (output_.size() < kKeptOutput) output_.append(piece.substr(0, kKeptOutput - output_.size()));
}

void PageServer::CheckListening() {
  if (process_ == nullptr || listening_) return;
  const std::int64_t pid = process_->pid();
  if (pid > 0 && checks_.listens(pid, port_)) {
    listening_ = true;
    listen_check_->Stop();
    // A program that listened on the port first, on the side the page
    // server left free (IPv6 beside its IPv4), would answer the viewers who
    // reach this computer that way: no sharing beside it.
    if (checks_.others_listen(pid, port_)) {
      Fail("Another program listens on port " + std::to_string(port_) +
           " too, so viewers could reach it instead of the page server. Choose another port, or end that "
           "program.");
    }
  } else if (loop_.Now() - launched_at_ > listen_deadline_) {
    Fail("The page server does not listen on port " + std::to_string(port_) + ".");
  }
}

void PageServer::Fail(const std::string& why) {
  End();
  if (on_failed_) on_failed_(why);
}

}  // namespace pelvar::app
