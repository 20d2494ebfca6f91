#pragma once

#include <cstdint>
#include <stdexcept>

#include "common/unique_fd.h"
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

// A TCP socket listening on 0.0.0.0:`port`, IPv4, backlog 5, with SO_REUSEADDR
// (so a new server binds while connections of an earlier one linger in
// TIME_WAIT; a port held by a live listener still fails). Throws SocketSetupError.
UniqueFd Listen(std::uint16_t port);

// The port a socket is bound to.
std::uint16_t BoundPort(int socket);

// How the page server runs its connection threads: a small stack each, and
// a few kept waiting for the next connection.
ConnectionThreads::Options ConnectionThreadOptions();

// Accepts connections for ever and hands each to `threads`. Passing troubles
// (a connection aborted before it was accepted, no descriptors or memory
// left for a moment) are waited out. Throws SocketSetupError only when
// accepting fails for good.
[[noreturn]] void AcceptConnections(int listener, ConnectionThreads& threads, RequestLog& log);

// Raises the soft limit of open descriptors to the hard limit, so the
// number of simultaneous connections is not capped at 1024 by default.
void RaiseOpenFileLimit() noexcept;

}  // namespace pelvar::server
