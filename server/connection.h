#pragma once

#include <chrono>
#include <span>

#include "common/native_handles.h"
#include "server/request.h"
#include "server/request_log.h"
#include "server/response.h"
#include "server/routes.h"

namespace pelvar::server {

struct ConnectionLimits {
  RequestLimits request;
  // The whole request (head and body) must arrive within this time of the
  // connection's start, so a client that trickles bytes cannot hold a thread.
  std::chrono::milliseconds read_timeout{30'000};
  // Every write of the response must make progress within this time.
  std::chrono::milliseconds write_timeout{30'000};
  // After the response, bytes the client sent beyond its request are read
  // and dropped for at most this long, so closing does not reset the
  // connection under the response (see CloseGracefully).
  std::chrono::milliseconds linger{2'000};
};

// Runs the handler of the request's route. A handler that throws gets the
// error page instead (status 500).
Response Dispatch(const RouteTable& routes, const Request& request);

// The wire writer every response goes through: the head of ResponseHead,
// then the text body and the escaped line, or `content_length` bytes of the
// file (read into `buffer` and sent with the head when they fit, else by
// sendfile; on Windows read and sent in pieces). The escaped line is made in `buffer` piece by piece, so it must
// hold at least 8 bytes. The last bytes may be held back until the socket is
// closed or shut for writing, which must follow at once. Throws ServerError
// of kind SocketError when a write fails or makes no progress within
// `write_timeout`, and when the file ends before its announced length or
// cannot be read.
void SendResponse(NativeSocket socket, Response& response, std::chrono::milliseconds write_timeout, std::span<char> buffer);

// Serves one connection: reads one request, dispatches it, sends the
// response and closes the connection. A request error (unreadable request,
// failed or timed-out read or write) closes the connection without a
// response and is recorded in `log`. `socket` is either non-blocking or
// blocking with the limits' time-outs as its own (as connections inherit
// them from the listening socket, see Listen). Never throws.
void ServeConnection(UniqueSocket socket, const RouteTable& routes, RequestLog& log,
                     const ConnectionLimits& limits = {}) noexcept;

}  // namespace pelvar::server
