#include "server/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "server/server_error.h"

namespace pelvar::server {

namespace {

// Where the system keeps its largest listen backlog; the kernel cuts any
// larger backlog down to it.
constexpr char kMaxBacklogFile[] = "/proc/sys/net/core/somaxconn";

// A connection is handed to accept() once its first bytes arrive, so the
// thread that takes it reads its request at once instead of sleeping a
// second time. One that sends nothing is handed over after about this long
// all the same (at the next SYN-ACK the kernel sends), and is then read,
// timed out and logged as any other.
constexpr int kDeferAcceptSeconds = 1;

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

// Threads that wait for the next connections: at least a few, so a burst
// does not wait for threads to start; at most enough for the bursts of a
// busy page, few enough to hold little memory. Beyond the last one, they
// end after a quiet while (the listening socket's receive time-out).
constexpr int kMinWaitingThreads = 4;
constexpr int kMaxWaitingThreads = 128;

}  // namespace

int ListenBacklog() noexcept {
  // The file holds one decimal number and a line end.
  UniqueFd file(::open(kMaxBacklogFile, O_RDONLY | O_CLOEXEC));
  char text[32] = {};
  if (!file || ::read(file.get(), text, sizeof text - 1) <= 0) return SOMAXCONN;
  int backlog = 0;
  if (std::from_chars(text, text + std::strlen(text), backlog).ec != std::errc() || backlog <= 0) return SOMAXCONN;
  return backlog;
}

UniqueFd Listen(std::uint16_t port, std::chrono::milliseconds io_timeout) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw SocketSetupError("Creation of socket failed: " + SystemReason(errno));
  const int on = 1;
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(io_timeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(io_timeout.count() % 1000 * 1000);
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(socket.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &kDeferAcceptSeconds, sizeof kDeferAcceptSeconds) !=
          0) {
    throw SocketSetupError("Setting socket options failed: " + SystemReason(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw SocketSetupError("Binding of socket failed: " + std::to_string(port));
  }
  if (::listen(socket.get(), ListenBacklog()) != 0) {
    throw SocketSetupError("Listening on socket failed: " + SystemReason(errno));
  }
  return socket;
}

std::uint16_t BoundPort(NativeSocket socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

ConnectionThreads::Options ConnectionThreadOptions() {
  return {.stack_bytes = kConnectionStackBytes, .min_waiting = kMinWaitingThreads, .max_waiting = kMaxWaitingThreads};
}

void RaiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace pelvar::server
