#include "server/connection_threads.h"

#include <stdexcept>

#include "server/server_error.h"
#include "server/windows/winsock.h"

namespace pelvar::server {

namespace {

// How long a thread pauses when the system is out of sockets or memory,
// before it accepts again.
constexpr DWORD kResourcePauseMilliseconds = 10;
// The thread at the listening socket looks at the closing flag this often: a
// Windows listening socket wakes no select() when it is shut (only the tests'
// destructor needs it).
constexpr std::chrono::milliseconds kClosingCheck{1000};
// Without a receive time-out on the listener, threads wait in line this long.
constexpr std::chrono::milliseconds kDefaultQuiet{30'000};

// Errors of accept() that concern one connection, not the listening socket.
bool IsPassingAcceptError(int error_number) {
  switch (error_number) {
    case WSAEWOULDBLOCK:  // the connection was gone (reset) before accept()
    case WSAEINTR:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETDOWN:
    case WSAETIMEDOUT:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool IsShortageError(int error_number) { return error_number == WSAEMFILE || error_number == WSAENOBUFS; }

// The listener's receive time-out (see Listen): how long a thread waits in
// line for its turn at the listening socket before it may end, and the time-out of each connection's reads
// and writes.
std::chrono::milliseconds QuietTimeout(NativeSocket listener) {
  DWORD milliseconds = 0;
  int length = sizeof milliseconds;
  if (::getsockopt(windows::Native(listener), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&milliseconds),
                   &length) != 0 ||
      milliseconds == 0) {
    return kDefaultQuiet;
  }
  return std::chrono::milliseconds(milliseconds);
}

// An accepted connection blocks and has the listener's time-outs; Windows
// passes the listener's non-blocking mode on to it, not always its time-outs.
bool PrepareConnection(NativeSocket socket, std::chrono::milliseconds timeout) {
  u_long non_blocking = 0;
  const DWORD milliseconds = static_cast<DWORD>(timeout.count());
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return ::ioctlsocket(windows::Native(socket), FIONBIO, &non_blocking) == 0 &&
         ::setsockopt(windows::Native(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
                      sizeof milliseconds) == 0 &&
         ::setsockopt(windows::Native(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds),
                      sizeof milliseconds) == 0;
}

}  // namespace

ConnectionThreads::~ConnectionThreads() {
  closing_ = true;  // the thread at the listening socket sees it within kClosingCheck
  turns_.Close();   // the threads in line at once
  std::unique_lock lock(mutex_);
  all_ended_.wait(lock, [this] { return live_threads_ == 0; });
  lock.unlock();
  ::pthread_attr_destroy(&attributes_);
}

void ConnectionThreads::Loop() {
  const std::chrono::milliseconds quiet = QuietTimeout(listener_);
  // Counted as waiting already (by StartThread, or at the end of the last
  // round), and so until it has a connection or ends, also while it pauses
  // for a shortage: so no more than max_waiting threads wait, as on POSIX.
  while (true) {
    switch (turns_.Wait(quiet)) {
      case AcceptTurns::Outcome::kClosed:
        --waiting_;
        return EndThread();
      case AcceptTurns::Outcome::kQuiet:
        // A quiet while in line: end, unless no other thread waits.
        if (TryStopWaiting()) return EndThread();
        continue;
      case AcceptTurns::Outcome::kTurn:
        break;
    }
    // This thread's turn at the listening socket. It keeps the turn until it
    // has a connection, however long that takes: the others in line end
    // after their quiet time, and it is then the last one waiting.
    UniqueSocket socket;
    sockaddr_storage peer{};
    while (!socket) {
      int error_number = 0;
      const bool ready = !closing_ && windows::WaitReady(listener_, false, kClosingCheck, error_number);
      if (closing_) {
        turns_.Pass();
        --waiting_;
        return EndThread();
      }
      if (ready) {
        int peer_length = sizeof peer;
        socket.reset(::accept(windows::Native(listener_), reinterpret_cast<sockaddr*>(&peer), &peer_length));
        if (socket) break;
        error_number = ::WSAGetLastError();
      } else if (error_number == 0) {
        continue;  // nothing yet
      }
      if (IsShortageError(error_number)) {
        if (!short_of_resources_.exchange(true)) {
          log_.RequestError(error_kind::kSocket, "Accepting a connection failed: " + SystemReason(error_number));
        }
        ::Sleep(kResourcePauseMilliseconds);
      } else if (!IsPassingAcceptError(error_number)) {
        // The next thread in line meets the same error and reports it too.
        turns_.Pass();
        --waiting_;
        fatal_("Accepting a connection failed: " + SystemReason(error_number));
        return EndThread();
      }
    }
    // The next connection is the next thread's: one wake-up, for the thread
    // in line that came back last.
    turns_.Pass();
    const int others_waiting = --waiting_;
    short_of_resources_ = false;
    // Too few are left waiting: one more thread first.
    if (others_waiting < options_.min_waiting) StartThread();
    std::optional<ClientLimit::Ticket> ticket;
    // A client over its limit: closed at once, unread, so it holds no thread.
    if (Admit(peer, ticket)) {
      if (PrepareConnection(socket.get(), quiet)) {
        work_(std::move(socket));
      } else {
        log_.RequestError(error_kind::kSocket, "Preparing a connection failed: " + SystemReason(::WSAGetLastError()));
      }
    }
    socket.reset();
    ticket.reset();
    if (!TryWaitAgain()) return EndThread();
  }
}

}  // namespace pelvar::server
