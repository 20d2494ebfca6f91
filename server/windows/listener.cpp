#include "server/listener.h"

#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/system_reason.h"
#include "server/windows/winsock.h"

namespace pelvar::server {

namespace windows {

void StartWinsock() {
  static std::once_flag started;
  static int error = 0;
  std::call_once(started, [] {
    WSADATA data{};
    error = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (error != 0) throw std::runtime_error("Cannot start Windows sockets: " + SystemReason(error));
}

bool WaitReady(NativeSocket socket, bool for_writing, std::chrono::milliseconds timeout, int& error) {
  error = 0;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Native(socket), &set);
  fd_set errors;
  FD_ZERO(&errors);
  FD_SET(Native(socket), &errors);
  const long long milliseconds = std::max<long long>(0, timeout.count());
  timeval wait{static_cast<long>(milliseconds / 1000), static_cast<long>(milliseconds % 1000 * 1000)};
  const int ready = ::select(0, for_writing ? nullptr : &set, for_writing ? &set : nullptr, &errors, &wait);
  if (ready == SOCKET_ERROR) {
    error = ::WSAGetLastError();
    return false;
  }
  return ready > 0;
}

}  // namespace windows

namespace {

// The stack of a connection thread: as on POSIX, a few dozen KiB are used;
// the rest is only reserved.
constexpr std::size_t kConnectionStackBytes = 128 * 1024;
constexpr int kMinWaitingThreads = 4;
constexpr int kMaxWaitingThreads = 128;

}  // namespace

// Windows takes SOMAXCONN as "the largest the system allows".
int ListenBacklog() noexcept { return SOMAXCONN; }

// One socket for both families, as on POSIX: [::] with IPV6_V6ONLY off (on
// by default on Windows) holds the port for IPv6 and IPv4 at once, so the
// bind fails when either side is taken; IPv4 alone where the system has no
// IPv6. SO_EXCLUSIVEADDRUSE: no other program can bind either side while we
// hold it (Windows' SO_REUSEADDR would let one take it over). Connections of
// an earlier server in TIME_WAIT do not keep a new one from binding there.
// The socket is not inherited by programs we start, and does not block: the
// connection thread whose turn it is waits in select() and then accepts, the
// others wait in line for their turn (see windows/connection_threads.cpp).
UniqueSocket Listen(std::uint16_t port, std::chrono::milliseconds io_timeout) {
  try {
    windows::StartWinsock();
  } catch (const std::runtime_error& error) {
    throw SocketSetupError(error.what());
  }
  UniqueSocket socket(::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
  const bool both_families = socket.valid();
  if (!socket && ::WSAGetLastError() == WSAEAFNOSUPPORT) socket.reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!socket) throw SocketSetupError("Creating socket failed: " + SystemReason(::WSAGetLastError()));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket.get()), HANDLE_FLAG_INHERIT, 0);
  const BOOL exclusive = TRUE;
  const DWORD v6_only = FALSE;
  const DWORD timeout = static_cast<DWORD>(io_timeout.count());
  u_long non_blocking = 1;
  if (::setsockopt(windows::Native(socket.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0 ||
      ::setsockopt(windows::Native(socket.get()), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout) != 0 ||
      ::setsockopt(windows::Native(socket.get()), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout) != 0 ||
      (both_families && ::setsockopt(windows::Native(socket.get()), IPPROTO_IPV6, IPV6_V6ONLY,
                                     reinterpret_cast<const char*>(&v6_only), sizeof v6_only) != 0) ||
      ::ioctlsocket(windows::Native(socket.get()), FIONBIO, &non_blocking) != 0) {
    throw SocketSetupError("Setting socket options failed: " + SystemReason(::WSAGetLastError()));
  }
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(port);
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  any4.sin_port = htons(port);
  const int bound =
      both_families
          ? ::bind(windows::Native(socket.get()), reinterpret_cast<const sockaddr*>(&any6), sizeof any6)
          : ::bind(windows::Native(socket.get()), reinterpret_cast<const sockaddr*>(&any4), sizeof any4);
  if (bound != 0) throw SocketSetupError("Binding of socket failed: " + std::to_string(port));
  if (::listen(windows::Native(socket.get()), ListenBacklog()) != 0) {
    throw SocketSetupError("Listening on socket failed: " + SystemReason(::WSAGetLastError()));
  }
  return socket;
}

std::uint16_t BoundPort(NativeSocket socket) {
  sockaddr_in6 address{};  // room for either family; the port lies at the same place in both
  int length = sizeof address;
  if (::getsockname(windows::Native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  static_assert(offsetof(sockaddr_in6, sin6_port) == offsetof(sockaddr_in, sin_port));
  return ntohs(address.sin6_port);
}

// The bound on waiting threads stays fixed here: they wait for their turn
// and hold no socket or handle until accept() returns,
// and Windows has no per-process limit of open sockets that they could use up.
ConnectionThreads::Options ConnectionThreadOptions() {
  return {.stack_bytes = kConnectionStackBytes,
          .min_waiting = kMinWaitingThreads,
          .max_waiting = kMaxWaitingThreads,
          .max_per_client = kMaxConnectionsPerClient};
}

// Windows has no per-process limit of open sockets to raise.
void RaiseOpenFileLimit() noexcept {}

}  // namespace pelvar::server
