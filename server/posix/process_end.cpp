#include "server/process_end.h"

#include <signal.h>
#include <unistd.h>

namespace pelvar::server {

namespace {

// The capture app ends the server with SIGTERM: end at once, with exit code 0.
extern "C" void EndOnTerminate(int) { ::_exit(0); }

}  // namespace

void EndAtOnceWhenAsked() {
  struct sigaction action {};
  action.sa_handler = EndOnTerminate;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  // A peer that goes away while a file is sent must fail that write, not end the process.
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
}

void EndProcessNow(int exit_code) { ::_exit(exit_code); }

void WaitForever() {
  while (true) ::pause();
}

}  // namespace pelvar::server
