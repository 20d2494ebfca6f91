#pragma once

#include <cstdint>
#include <stdexcept>

#include "common/unique_fd.h"
#include "server/connection.h"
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

// Accepts connections for ever and serves each on a thread of its own with a
// small stack. A connection that gets no thread is closed and logged; passing
// troubles (a connection aborted before it was accepted, no descriptors or
// memory left for a moment) are waited out. Throws SocketSetupError only when
// accepting fails for good. `routes`, `log` and `limits` must outlive every
// connection thread, that is the process.
[[noreturn]] void AcceptConnections(int listener, const RouteTable& routes, RequestLog& log,
                                    const ConnectionLimits& limits);

// Raises the soft limit of open descriptors to the hard limit, so the
// number of simultaneous connections is not capped at 1024 by default.
void RaiseOpenFileLimit() noexcept;

}  // namespace pelvar::server
