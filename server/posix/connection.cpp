#include "server/connection.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <span>

#include "server/server_error.h"

namespace pelvar::server {

namespace {

using Clock = std::chrono::steady_clock;

// The buffer of each connection: requests are read in pieces of this size,
// files up to it are sent from it, and the echoed body is escaped into it.
constexpr std::size_t kConnectionBuffer = 8 * 1024;
// What a client may still send after its request before the lingering close gives up.
constexpr std::size_t kMaxLingerBytes = 1024 * 1024;
// sendfile moves at most this much per call.
constexpr std::size_t kSendfileChunk = std::size_t{1} << 30;
constexpr std::string_view kLineEnd = "\r\n";

// Waits until `socket` is ready for `events` or `deadline` passes; false at the deadline.
// Readiness includes errors and hang-ups, which the next call on the socket reports.
bool WaitReady(int socket, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd waiting{socket, events, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      throw ServerError(error_kind::kSocket, "Error waiting on the socket: " + SystemReason(errno), "WaitReady");
    }
  }
}

std::string DurationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// The first read may block: a socket from the listener is blocking, with the
// read time-out as its receive time-out, so a client whose request is on its
// way costs one call rather than a read, a poll and a read. Later reads do
// not block, so the whole request keeps one deadline.
void ReadRequest(int socket, RequestReader& reader, const ConnectionLimits& limits, std::span<char> buffer) {
  const auto deadline = Clock::now() + limits.read_timeout;
  int flags = 0;
  while (true) {
    const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), flags);
    flags = MSG_DONTWAIT;
    if (got > 0) {
      if (reader.Add(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return;
      continue;
    }
    if (got == 0) {
      reader.Finish();
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(socket, POLLIN, deadline)) {
        throw ServerError(error_kind::kSocket, "No complete request within " + DurationText(limits.read_timeout),
                          "ReadRequest");
      }
      continue;
    }
    throw ServerError(error_kind::kSocket, "Error reading data from the socket", "ReadRequest");
  }
}

[[noreturn]] void FailWrite(int error_number) {
  throw ServerError(error_kind::kSocket, "Error writing data to the socket: " + SystemReason(error_number),
                    "SendResponse");
}

// How long a response may take: each write must make progress within
// `progress`, and the whole must be sent by `deadline` (`allowed` after it began).
struct SendTimes {
  std::chrono::milliseconds progress;
  Clock::time_point deadline;
  std::chrono::milliseconds allowed;
};

[[noreturn]] void FailDeadline(const SendTimes& times) {
  throw ServerError(error_kind::kSocket, "The answer was not taken within " + DurationText(times.allowed),
                    "SendResponse");
}

// Waits until the socket takes more, at most until `progress` after the last
// progress and never beyond the deadline. (On a blocking socket the call that
// returned EAGAIN has waited for its send time-out already, so then the time is up.)
void WaitWritable(int socket, Clock::time_point last_progress, const SendTimes& times) {
  const Clock::time_point no_progress = last_progress + times.progress;
  if (!WaitReady(socket, POLLOUT, std::min(no_progress, times.deadline))) {
    if (times.deadline <= no_progress) FailDeadline(times);
    throw ServerError(error_kind::kSocket,
                      "Writing to the socket made no progress within " + DurationText(times.progress), "SendResponse");
  }
}

// Sends all of `parts` in as few calls as the socket allows.
void SendAll(int socket, std::span<iovec> parts, int flags, const SendTimes& times) {
  auto last_progress = Clock::now();
  while (!parts.empty()) {
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitWritable(socket, last_progress, times);
        continue;
      }
      FailWrite(errno);
    }
    last_progress = Clock::now();
    auto left = static_cast<std::size_t>(sent);
    while (!parts.empty() && left >= parts.front().iov_len) {
      left -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (!parts.empty()) {
      parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + left;
      parts.front().iov_len -= left;
    }
  }
}

[[noreturn]] void FailShortFile() {
  throw ServerError(error_kind::kSocket, "The file ended before its announced length", "SendResponse");
}

// Reads the start of `file` into `buffer`, as far as the file and the buffer
// go; returns how much it read.
std::size_t ReadFileStart(int file, std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::pread(file, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(filled));
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      throw ServerError(error_kind::kSocket, "Error reading the file: " + SystemReason(errno), "SendResponse");
    }
  }
  return filled;
}

// Sends `length` bytes of `file` from its start. On a blocking socket each
// call waits at most the socket's send time-out for room (`times.progress`),
// which is cut to what is left before the deadline once that is less.
void SendFile(int socket, int file, std::uint64_t length, const SendTimes& times) {
  off_t offset = 0;
  auto last_progress = Clock::now();
  bool send_timeout_cut = false;
  while (length > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(times.deadline - Clock::now());
    if (left.count() <= 0) FailDeadline(times);
    if (left < times.progress || send_timeout_cut) {
      const timeval timeout{static_cast<time_t>(left.count() / 1000),
                            static_cast<suseconds_t>(left.count() % 1000 * 1000)};
      ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      send_timeout_cut = true;
    }
    const ssize_t sent =
        ::sendfile(socket, file, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(length, kSendfileChunk)));
    if (sent > 0) {
      length -= static_cast<std::uint64_t>(sent);
      last_progress = Clock::now();
      continue;
    }
    if (sent == 0) FailShortFile();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitWritable(socket, last_progress, times);
      continue;
    }
    FailWrite(errno);
  }
}

// Closes after a response. When the client had sent more than its request
// (a pipelined second request), closing at once would make the system answer
// those unread bytes with a reset, which can destroy the response still on
// its way to the client. So then the sending side is shut first and what
// comes is read and dropped until the client closes, for a bounded time and
// amount. As nginx does by default, only bytes already received count: a
// client that sends again after it has read the whole response (reusing the
// connection) loses nothing to a reset, and probing every connection for
// such bytes would cost every request.
void CloseGracefully(UniqueFd socket, bool client_sent_more, std::chrono::milliseconds linger, std::span<char> buffer) {
  if (!client_sent_more) return;
  if (::shutdown(socket.get(), SHUT_WR) != 0) return;
  const auto deadline = Clock::now() + linger;
  std::size_t dropped = 0;
  while (dropped < kMaxLingerBytes) {
    const ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
      dropped += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    try {
      if (!WaitReady(socket.get(), POLLIN, deadline)) return;
    } catch (const ServerError&) {
      return;
    }
  }
}

}  // namespace

void SendResponse(NativeSocket socket, Response& response, const ConnectionLimits& limits, std::span<char> buffer) {
  const std::chrono::milliseconds allowed = AnswerTime(limits, response.content_length.value_or(0));
  const SendTimes times{limits.write_timeout, Clock::now() + allowed, allowed};
  // Every part goes out with MSG_MORE: the connection is closed right after,
  // and the close then sends the last bytes and the FIN in one segment
  // rather than two (8 segments on loopback for a small answer, not 10).
  std::string head = ResponseHead(response);
  if (response.file) {
    const std::uint64_t length = response.content_length.value_or(0);
    if (length <= buffer.size()) {
      // A small file (the memo, the icon) is read and goes out with the head
      // in one call, which costs less than handing it to sendfile.
      const std::size_t size = ReadFileStart(response.file.get(), buffer.first(static_cast<std::size_t>(length)));
      iovec parts[2] = {{head.data(), head.size()}, {buffer.data(), size}};
      SendAll(socket, parts, MSG_MORE, times);
      if (size < length) FailShortFile();
      return;
    }
    iovec part{head.data(), head.size()};
    // The head shares its packet with the file's first bytes.
    SendAll(socket, std::span(&part, 1), MSG_MORE, times);
    SendFile(socket, response.file.get(), length, times);
    return;
  }
  if (!response.escaped_line) {
    iovec parts[2] = {{head.data(), head.size()}, {response.body.data(), response.body.size()}};
    SendAll(socket, std::span(parts, response.body.empty() ? 1 : 2), MSG_MORE, times);
    return;
  }
  // The escaped line is made in the buffer piece by piece and sent, the first
  // piece with the head and the body, the last with the line end.
  std::string_view line = *response.escaped_line;
  const std::span<char> room = buffer.first(buffer.size() - kLineEnd.size());
  const auto fill_piece = [&line, &buffer, room] {
    const EscapedPiece escaped = HtmlEscapeInto(line, room);
    line.remove_prefix(escaped.taken);
    if (!line.empty()) return escaped.written;
    kLineEnd.copy(buffer.data() + escaped.written, kLineEnd.size());
    return escaped.written + kLineEnd.size();
  };
  iovec parts[3] = {
      {head.data(), head.size()}, {response.body.data(), response.body.size()}, {buffer.data(), fill_piece()}};
  SendAll(socket, parts, MSG_MORE, times);
  while (!line.empty()) {
    iovec part{buffer.data(), fill_piece()};
    SendAll(socket, std::span(&part, 1), MSG_MORE, times);
  }
}

void ServeConnection(UniqueSocket socket, const RouteTable& routes, RequestLog& log,
                     const ConnectionLimits& limits) noexcept {
  try {
    // One buffer for reading the request, sending the response and the
    // lingering close, on the stack: every connection touches it.
    char buffer[kConnectionBuffer];
    RequestReader reader(limits.request);
    ReadRequest(socket.get(), reader, limits, buffer);
    Response response = Dispatch(routes, reader.request());
    SendResponse(socket.get(), response, limits, buffer);
    response.file.reset();
    CloseGracefully(std::move(socket), reader.extra_bytes() > 0, limits.linger, buffer);
  } catch (const ServerError& error) {
    log.RequestError(error.kind(), error.what());
  } catch (const std::exception& error) {
    log.RequestError(error_kind::kInternal, error.what());
  } catch (...) {
    log.RequestError(error_kind::kInternal, "Unknown error");
  }
}

}  // namespace pelvar::server
