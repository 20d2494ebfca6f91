#pragma once

#include <chrono>
#include <cstdint>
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
  // And the whole response must be taken within this time plus its length
  // at answer_floor_rate bytes per second, counted from its first write: a
  // client that reads a few bytes now and then cannot hold a thread for
  // ever, while a viewer on slow Wi-Fi (at least 256 kbit/s) gets even a
  // 4K frame of 5 MB (30 s + 160 s).
  std::chrono::milliseconds answer_time{30'000};
  std::uint64_t answer_floor_rate = 32 * 1024;
  // After the response, bytes the client sent beyond its request are read
  // and dropped for at most this long, so closing does not reset the
  // connection under the response (see CloseGracefully).
  std::chrono::milliseconds linger{2'000};
};

// Runs the handler of the request's route. A handler that throws gets the
// error page instead (status 500).
Response Dispatch(const RouteTable& routes, const Request& request);

// The time `limits` allow for sending a response of `content_length` bytes
// (its head aside): answer_time plus the length at answer_floor_rate.
std::chrono::milliseconds AnswerTime(const ConnectionLimits& limits, std::uint64_t content_length);

// The wire writer every response goes through: the head of ResponseHead,
// then the text body and the escaped line, or `content_length` bytes of the
// file (read into `buffer` and sent with the head when they fit, else by
// sendfile; on Windows read and sent in pieces). The escaped line is made in `buffer` piece by piece, so it must
// hold at least 8 bytes. The last bytes may be held back until the socket is
// closed or shut for writing, which must follow at once. Throws ServerError
// of kind SocketError when a write fails, makes no progress within
// `limits.write_timeout` or the whole does not go within AnswerTime, and
// when the file ends before its announced length or cannot be read.
void SendResponse(NativeSocket socket, Response& response, const ConnectionLimits& limits, std::span<char> buffer);

// Serves one connection: reads one request, dispatches it, sends the
// response whatever the method (HEAD gets its body too) and closes the connection. A request error (unreadable request,
// failed or timed-out read or write) closes the connection without a
// response and is recorded in `log`. `socket` is either non-blocking or
// blocking with the limits' time-outs as its own (as connections inherit
// them from the listening socket, see Listen). Never throws.
void ServeConnection(UniqueSocket socket, const RouteTable& routes, RequestLog& log,
                     const ConnectionLimits& limits = {}) noexcept;

}  // namespace pelvar::server
