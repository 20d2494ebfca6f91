#include "server/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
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
// Descriptors of the limit for each thread that may wait in accept().
constexpr rlim_t kDescriptorsPerWaitingThread = 8;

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
  // One socket for both families: [::] with IPV6_V6ONLY off holds the port
  // for IPv6 and IPv4 at once, so no other program can take either side
  // while the server listens, and the bind fails when either side is taken.
  // Without IPv6 in the system, IPv4 alone.
  UniqueFd socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const bool both_families = socket.valid();
  if (!socket && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!socket) throw SocketSetupError("Creation of socket failed: " + SystemReason(errno));
  const int on = 1;
  const int off = 0;
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(io_timeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(io_timeout.count() % 1000 * 1000);
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(socket.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &kDeferAcceptSeconds, sizeof kDeferAcceptSeconds) !=
          0 ||
      (both_families && ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)) {
    throw SocketSetupError("Setting socket options failed: " + SystemReason(errno));
  }
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(port);
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  any4.sin_port = htons(port);
  const int bound = both_families ? ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any6), sizeof any6)
                                  : ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any4), sizeof any4);
  if (bound != 0) throw SocketSetupError("Binding of socket failed: " + std::to_string(port));
  if (::listen(socket.get(), ListenBacklog()) != 0) {
    throw SocketSetupError("Listening on socket failed: " + SystemReason(errno));
  }
  return socket;
}

std::uint16_t BoundPort(NativeSocket socket) {
  sockaddr_in6 address{};  // room for either family; the port lies at the same place in both
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  static_assert(offsetof(sockaddr_in6, sin6_port) == offsetof(sockaddr_in, sin_port));
  return ntohs(address.sin6_port);
}

ConnectionThreads::Options ConnectionThreadOptions() {
  // A thread waiting in accept() holds a descriptor number that the kernel
  // reserves for the connection to come, invisible in /proc/PID/fd. Under a
  // low limit, many waiting threads would leave none for the connections
  // they take and the files those ask for, so they may hold an eighth of
  // the descriptors at most.
  int max_waiting = kMaxWaitingThreads;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    max_waiting = static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur / kDescriptorsPerWaitingThread,
                                                      kMinWaitingThreads, kMaxWaitingThreads));
  }
  return {.stack_bytes = kConnectionStackBytes,
          .min_waiting = kMinWaitingThreads,
          .max_waiting = max_waiting,
          .max_per_client = kMaxConnectionsPerClient};
}

void RaiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace pelvar::server
