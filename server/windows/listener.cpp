#include "server/listener.h"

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

// SO_EXCLUSIVEADDRUSE: no other program can bind the port while we hold it
// (Windows' SO_REUSEADDR would let one take it over). Connections of an
// earlier server in TIME_WAIT do not keep a new one from binding there. The
// socket is not inherited by programs we start, and does not block: each
// waiting connection thread waits in select() with the time-out and then
// accepts (see windows/connection_threads.cpp).
UniqueSocket Listen(std::uint16_t port, std::chrono::milliseconds io_timeout) {
  try {
    windows::StartWinsock();
  } catch (const std::runtime_error& error) {
    throw SocketSetupError(error.what());
  }
  UniqueSocket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!socket) throw SocketSetupError("Creating socket failed: " + SystemReason(::WSAGetLastError()));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket.get()), HANDLE_FLAG_INHERIT, 0);
  const BOOL exclusive = TRUE;
  const DWORD timeout = static_cast<DWORD>(io_timeout.count());
  u_long non_blocking = 1;
  if (::setsockopt(windows::Native(socket.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0 ||
      ::setsockopt(windows::Native(socket.get()), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout) != 0 ||
      ::setsockopt(windows::Native(socket.get()), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout) != 0 ||
      ::ioctlsocket(windows::Native(socket.get()), FIONBIO, &non_blocking) != 0) {
    throw SocketSetupError("Setting socket options failed: " + SystemReason(::WSAGetLastError()));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(windows::Native(socket.get()), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw SocketSetupError("Binding of socket failed: " + std::to_string(port));
  }
  if (::listen(windows::Native(socket.get()), ListenBacklog()) != 0) {
    throw SocketSetupError("Listening on socket failed: " + SystemReason(::WSAGetLastError()));
  }
  return socket;
}

std::uint16_t BoundPort(NativeSocket socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(windows::Native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

ConnectionThreads::Options ConnectionThreadOptions() {
  return {.stack_bytes = kConnectionStackBytes, .min_waiting = kMinWaitingThreads, .max_waiting = kMaxWaitingThreads};
}

// Windows has no per-process limit of open sockets to raise.
void RaiseOpenFileLimit() noexcept {}

}  // namespace pelvar::server
