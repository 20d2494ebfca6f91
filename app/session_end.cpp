/*
 * Turns SIGTERM, SIGINT and SIGHUP into a call of `end` on the Qt thread through a self-pipe: the
 * handler writes one byte, a QSocketNotifier on the read end wakes the loop, which drains the pipe
 * and runs the handler. The pipe ends are file-level because a signal handler can reach only
 * static state. The destructor restores default handling before closing the pipe.
 */
#include "app/session_end.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <stdexcept>

#include "app/error_report.h"
#include "common/unique_fd.h"
#include "common/system_reason.h"

namespace pelvar::app {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the self-pipe; the handler may only make async-signal-safe calls.
volatile sig_atomic_t signal_pipe_write = -1;
UniqueFd signal_pipe_read;

void OnSignal(int) {
  const int saved_errno = errno;
  const char byte = 1;
  // The pipe is non-blocking, so a full pipe drops the byte rather than stalling the handler; one
  // unread byte is enough to wake the notifier.
  if (signal_pipe_write >= 0) (void)!::write(signal_pipe_write, &byte, 1);
  errno = saved_errno;
}

}  // namespace

SessionEnd::SessionEnd(std::function<void()> end) : end_(std::move(end)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("Cannot watch for the session's end: " + SystemReason(errno));
  }
  signal_pipe_read.reset(fds[0]);
  signal_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : kSignals) ::sigaction(number, &action, nullptr);

  notifier_ = std::make_unique<QSocketNotifier>(signal_pipe_read.get(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char drained[64];
    // Reads until the empty non-blocking pipe fails, so a burst of signals gives one call of the
    // handler.
    while (::read(signal_pipe_read.get(), drained, sizeof drained) > 0) {
    }
    RunHandler(end_);
  });
}

SessionEnd::~SessionEnd() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int number : kSignals) ::sigaction(number, &action, nullptr);
  notifier_.reset();
  // The handler sees -1 before the descriptor closes, so it never writes to a closed or reused
  // number.
  const int write_end = signal_pipe_write;
  signal_pipe_write = -1;
  ::close(write_end);
  signal_pipe_read.reset();
}

}  // namespace pelvar::app
