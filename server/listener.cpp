#include "server/listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "server/server_error.h"

namespace pelvar::server {

namespace {

constexpr int kListenBacklog = 5;

// The stack of a connection thread. Serving a request needs a few dozen KiB
// at most (an 8 KiB receive buffer is the biggest item); the size is only
// reserved address space, and only touched pages count as memory, so
// thousands of waiting connections stay cheap. Sanitizers need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kConnectionStackBytes = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kConnectionStackBytes = 1024 * 1024;
#else
constexpr std::size_t kConnectionStackBytes = 128 * 1024;
#endif
#else
constexpr std::size_t kConnectionStackBytes = 128 * 1024;
#endif

// Threads that wait for a next connection: enough for the bursts of a busy
// page, few enough to hold little memory; they end after a quiet while.
constexpr std::size_t kMaxWaitingThreads = 128;
constexpr std::chrono::seconds kThreadWaitTime{10};

// How long the accept loop pauses when the process is out of descriptors or
// memory, before it tries again.
constexpr int kResourcePauseMilliseconds = 10;

// Errors of accept() that concern one connection or a passing shortage, not
// the listening socket: Linux passes pending network errors of the new
// connection on through accept().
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
    case ECONNRESET: return true;
    default: return false;
  }
}

bool IsShortageError(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS || error_number == ENOMEM;
}

}  // namespace

UniqueFd Listen(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw SocketSetupError("Creation of socket failed: " + SystemReason(errno));
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw SocketSetupError("Setting socket options failed: " + SystemReason(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw SocketSetupError("Binding of socket failed: " + std::to_string(port));
  }
  if (::listen(socket.get(), kListenBacklog) != 0) {
    throw SocketSetupError("Listening on socket failed: " + SystemReason(errno));
  }
  return socket;
}

std::uint16_t BoundPort(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

ConnectionThreads::Options ConnectionThreadOptions() {
  return {.stack_bytes = kConnectionStackBytes, .max_waiting = kMaxWaitingThreads, .wait_time = kThreadWaitTime};
}

void AcceptConnections(int listener, ConnectionThreads& threads, RequestLog& log) {
  bool short_of_resources = false;
  while (true) {
    // Non-blocking, so every wait of the connection is bounded by its time-outs.
    UniqueFd socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket) {
      const int error_number = errno;
      if (IsPassingAcceptError(error_number)) continue;
      if (IsShortageError(error_number)) {
        if (!short_of_resources) {
          log.RequestError(error_kind::kSocket, "Accepting a connection failed: " + SystemReason(error_number));
          short_of_resources = true;
        }
        ::poll(nullptr, 0, kResourcePauseMilliseconds);
        continue;
      }
      throw SocketSetupError("Accepting a connection failed: " + SystemReason(error_number));
    }
    short_of_resources = false;
    threads.Run(std::move(socket));
  }
}

void RaiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace pelvar::server
