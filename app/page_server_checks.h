#pragma once

// What the capture app needs to watch the page server it launched, without
// Qt: whether the process listens on its port, and the sentence that tells
// the presenter why it ended.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pelvar::app {

// True when process `pid` holds a TCP socket listening on `port` (IPv4 or
// IPv6, any address). False when it holds none, has ended, or cannot be
// examined (another user's process).
bool ProcessListensOn(pid_t pid, std::uint16_t port);

// True when process `pid` listens on `port` and another socket listens on
// that port too, one the process does not hold: another program, possibly
// another user's, has the other family (IPv6 beside the page server's
// IPv4) or an address of its own, and viewers may reach it instead.
bool OthersListenOn(pid_t pid, std::uint16_t port);

// How a process ended: with an exit code, or by a signal.
struct ProcessEnd {
  bool by_signal = false;
  int number = 0;  // the exit code, or the signal's number
};

// The sentence that tells the presenter how the page server ended, with what
// it wrote on its stderr (`output`; blanks at both ends dropped, line breaks
// inside made spaces). Examples:
//   The page server has ended: Binding of socket failed: 8080
//   The page server was ended by signal 9 (Killed).
std::string PageServerEndMessage(const ProcessEnd& end, std::string_view output);

}  // namespace pelvar::app
