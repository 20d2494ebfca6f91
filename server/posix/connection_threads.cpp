#include "server/connection_threads.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "server/server_error.h"

namespace pelvar::server {

namespace {

// How long a thread pauses when the process is out of descriptors or memory,
// before it accepts again.
constexpr int kResourcePauseMilliseconds = 10;

// Errors of accept() that concern one connection, not the listening socket:
// Linux passes pending network errors of the new connection on through accept().
bool IsPassingAcceptError(int error_number) {
  switch (error_number) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

bool IsShortageError(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS || error_number == ENOMEM;
}

}  // namespace

ConnectionThreads::~ConnectionThreads() {
  closing_ = true;
  ::shutdown(listener_, SHUT_RD);  // every accept() returns
  std::unique_lock lock(mutex_);
  all_ended_.wait(lock, [this] { return live_threads_ == 0; });
  lock.unlock();
  ::pthread_attr_destroy(&attributes_);
}

void ConnectionThreads::Loop() {
  // Counted as waiting already (by StartThread, or at the end of the last
  // round). A thread stays counted until it has a connection or ends, also
  // while it pauses for a shortage: so no more than about max_waiting threads
  // sit in accept(), where the kernel reserves a descriptor number for each.
  while (true) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    UniqueFd socket(::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
    const int error_number = errno;
    if (closing_) {
      --waiting_;
      return EndThread();
    }
    if (!socket) {
      if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
        // A quiet while: end, unless no other thread waits.
        if (TryStopWaiting()) return EndThread();
      } else if (IsShortageError(error_number)) {
        if (!short_of_resources_.exchange(true)) {
          log_.RequestError(error_kind::kSocket, "Accepting a connection failed: " + SystemReason(error_number));
        }
        ::poll(nullptr, 0, kResourcePauseMilliseconds);
      } else if (!IsPassingAcceptError(error_number)) {
        --waiting_;
        fatal_("Accepting a connection failed: " + SystemReason(error_number));
        return EndThread();
      }
      continue;
    }
    const int others_waiting = --waiting_;
    short_of_resources_ = false;
    // Too few are left waiting: one more thread first. (When none can be
    // started, the next thread done with its connection waits again;
    // connections queue meanwhile.)
    if (others_waiting < options_.min_waiting) StartThread();
    std::optional<ClientLimit::Ticket> ticket;
    // A client over its limit: closed at once, unread, so it holds no thread.
    if (Admit(peer, ticket)) work_(std::move(socket));
    socket.reset();
    ticket.reset();
    if (!TryWaitAgain()) return EndThread();
  }
}

}  // namespace pelvar::server
