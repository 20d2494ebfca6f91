#pragma once

// What the capture app needs to watch the page server it launched, without
// Qt: whether the process listens on its port, and the sentence that tells
// the presenter why it ended.

#include <cstdint>
#include <string>
#include <string_view>

namespace pelvar::app {

// A process id of either system (pid_t, a Windows process id).
using ProcessId = std::int64_t;

// True when process `pid` holds a TCP socket listening on `port` (IPv4 or
// IPv6, any address). False when it holds none, has ended, or cannot be
// examined (another user's process). Linux reads /proc/PID/net/tcp{,6} and
// the process's descriptors; Windows the TCP listener tables with their
// owning process ids.
bool ProcessListensOn(ProcessId pid, std::uint16_t port);

// True when process `pid` listens on `port` and another socket listens on
// that port too, one the process does not hold: another program, possibly
// another user's, has the other family (IPv6 beside the page server's
// IPv4) or an address of its own, and viewers may reach it instead.
bool OthersListenOn(ProcessId pid, std::uint16_t port);

// How a process ended: with an exit code, or by a signal. A Windows exit
// code is 32 bits: one such as 0xC0000005 is kept as the int of those bits.
struct ProcessEnd {
  bool by_signal = false;
  int number = 0;  // the exit code, or the signal's number
};

// The system's description of signal `number` ("Killed"), or empty where
// it has none (Windows has no signals).
std::string SignalDescription(int number);

// Whether the page server had been seen listening on its port before it
// ended: a silent end with 0 means different things before and after.
enum class PageServerStage { kStarting, kServing };

// The sentence that tells the presenter how the page server ended, with what
// it wrote on its stderr (`output`; blanks at both ends dropped, line breaks
// inside made spaces). Examples:
//   The page server has ended: Binding of socket failed: 8080
//   The page server was ended by signal 9 (Killed).
//   The page server has ended with exit code 0xC0000005 (access violation).
// Exit codes of the form 0xC…… are Windows' status codes of a crash or a
// forced end: they are given in hex, with their meaning where it is known,
// and with the output after them, as a signal is.
// An end with 0 and no output is the server's own silent end only while it
// starts (another copy runs, a web file is missing); once it has served,
// nothing of its own ends it so, and the sentence says no more than the app
// knows: it ended unexpectedly while sharing. (Under wine a process ended
// from outside reports 0, and on Linux a SIGTERM ends the server with 0.)
std::string PageServerEndMessage(const ProcessEnd& end, std::string_view output,
                                 PageServerStage stage = PageServerStage::kStarting);

}  // namespace pelvar::app
