#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "common/native_handles.h"
#include "server/connection_threads.h"
#include "server/request_log.h"
#include "server/routes.h"

namespace pelvar::server {

// The listening socket could not be made, or accepting failed for good. The
// message is what the console shows, e.g. "Binding of socket failed: 8080".
class SocketSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The deepest accept queue the system allows (net.core.somaxconn), or
// SOMAXCONN when that cannot be read. Connections that arrive while every
// thread is busy wait there instead of having their SYNs dropped, which
// clients resend only after a second.
int ListenBacklog() noexcept;

// A TCP socket listening on `port` of every address, IPv6 and IPv4 on one
// socket ([::] with IPV6_V6ONLY off; IPv4 alone on 0.0.0.0 when the system
// has no IPv6), so the bind fails when either family's side of the port is
// taken, and no one can take it while the server listens. Backlog ListenBacklog(),
// handing connections to accept() once their first bytes arrived (or about a
// second passed: TCP_DEFER_ACCEPT), with SO_REUSEADDR (so a new server binds
// while connections of an earlier one linger in TIME_WAIT; a port held by a
// live listener still fails). Its receive and send
// time-outs are `io_timeout`: accepted connections inherit them, so their
// blocking reads and writes give up after it, and accept() itself returns
// after a quiet `io_timeout`. Throws SocketSetupError.
// On Windows (windows/listener.cpp) the socket has SO_EXCLUSIVEADDRUSE
// instead, so that no other program can take either side of the port, and
// does not block: the connection threads take turns at it in select().
UniqueSocket Listen(std::uint16_t port, std::chrono::milliseconds io_timeout);

// The port a socket is bound to.
std::uint16_t BoundPort(NativeSocket socket);

// Connections one client address may hold at once. A browser opens at most
// six to a server and the page asks for one thing at a time, so this leaves
// room for a few dozen viewers behind one address (a NAT, a relay), and
// keeps one machine from holding every thread with slow connections.
inline constexpr int kMaxConnectionsPerClient = 32;

// How the page server runs its connection threads: a small stack each, a
// few kept waiting for the next connection, at most kMaxConnectionsPerClient
// of one client address.
ConnectionThreads::Options ConnectionThreadOptions();

// Raises the soft limit of open descriptors to the hard limit, so the
// number of simultaneous connections is not capped at 1024 by default.
void RaiseOpenFileLimit() noexcept;

}  // namespace pelvar::server
