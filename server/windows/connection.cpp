#include "server/connection.h"

#include "server/windows/winsock.h"

#include <algorithm>
#include <memory>
#include <span>

#include "server/server_error.h"

namespace pelvar::server {

namespace {

using Clock = std::chrono::steady_clock;
using windows::Native;

// The buffer of each connection, as on POSIX.
constexpr std::size_t kConnectionBuffer = 8 * 1024;
// What a client may still send after its request before the lingering close gives up.
constexpr std::size_t kMaxLingerBytes = 1024 * 1024;
// A file larger than the connection's buffer is read and sent in pieces of this size.
constexpr std::size_t kFilePiece = 64 * 1024;
constexpr std::string_view kLineEnd = "\r\n";

std::string DurationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Waits until the socket is readable or `deadline` passes; false at the deadline.
bool WaitReadable(NativeSocket socket, Clock::time_point deadline) {
  int error = 0;
  if (Left(deadline).count() <= 0) return false;
  if (windows::WaitReady(socket, false, Left(deadline), error)) return true;
  if (error != 0) {
    throw ServerError(error_kind::kSocket, "Error waiting on the socket: " + SystemReason(error), "WaitReady");
  }
  return false;
}

// Each read waits until bytes are there (select, with what is left of the
// request's one deadline), so the blocking recv after it returns at once.
void ReadRequest(NativeSocket socket, RequestReader& reader, const ConnectionLimits& limits, std::span<char> buffer) {
  const auto deadline = Clock::now() + limits.read_timeout;
  while (true) {
    if (!WaitReadable(socket, deadline)) {
      throw ServerError(error_kind::kSocket, "No complete request within " + DurationText(limits.read_timeout),
                        "ReadRequest");
    }
    const int got = ::recv(Native(socket), buffer.data(), static_cast<int>(buffer.size()), 0);
    if (got > 0) {
      if (reader.Add(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return;
      continue;
    }
    if (got == 0) {
      reader.Finish();
      return;
    }
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR || error == WSAEWOULDBLOCK) continue;
    throw ServerError(error_kind::kSocket, "Error reading data from the socket", "ReadRequest");
  }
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

// Sends all of `parts`. The socket blocks with the write time-out as its send
// time-out, so each call waits at most that long for room; once less than
// that is left before the deadline, the send time-out is cut to what is left
// before each call (what is left only shrinks, so it stays cut).
void SendAll(NativeSocket socket, std::span<WSABUF> parts, const SendTimes& times) {
  while (!parts.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(times.deadline - Clock::now());
    if (left.count() <= 0) FailDeadline(times);
    const bool cut = left < times.progress;
    if (cut) {
      const DWORD milliseconds = static_cast<DWORD>(left.count());
      ::setsockopt(Native(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds),
                   sizeof milliseconds);
    }
    DWORD sent = 0;
    if (::WSASend(Native(socket), parts.data(), static_cast<DWORD>(parts.size()), &sent, 0, nullptr, nullptr) != 0) {
      const int error = ::WSAGetLastError();
      if (error == WSAEINTR) continue;
      if (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK) {
        if (cut) FailDeadline(times);
        throw ServerError(error_kind::kSocket,
                          "Writing to the socket made no progress within " + DurationText(times.progress),
                          "SendResponse");
      }
      throw ServerError(error_kind::kSocket, "Error writing data to the socket: " + SystemReason(error),
                        "SendResponse");
    }
    std::size_t done = sent;
    while (!parts.empty() && done >= parts.front().len) {
      done -= parts.front().len;
      parts = parts.subspan(1);
    }
    if (!parts.empty()) {
      parts.front().buf += done;
      parts.front().len -= static_cast<ULONG>(done);
    }
  }
}

WSABUF Part(const char* data, std::size_t size) { return WSABUF{static_cast<ULONG>(size), const_cast<char*>(data)}; }

[[noreturn]] void FailShortFile() {
  throw ServerError(error_kind::kSocket, "The file ended before its announced length", "SendResponse");
}

// Reads from `offset` of `file` into `buffer`, as far as the file and the
// buffer go (a positioned read, as pread); returns how much it read.
std::size_t ReadFileAt(void* file, std::uint64_t offset, std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    OVERLAPPED at{};
    const std::uint64_t position = offset + filled;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data() + filled, static_cast<DWORD>(buffer.size() - filled), &got, &at)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      throw ServerError(error_kind::kSocket, "Error reading the file: " + SystemReason(static_cast<int>(error)),
                        "SendResponse");
    }
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

// Closes after a response; see the POSIX form for why a client that sent
// more than its request is read to its end first.
void CloseGracefully(UniqueSocket socket, bool client_sent_more, std::chrono::milliseconds linger,
                     std::span<char> buffer) {
  if (!client_sent_more) return;
  if (::shutdown(Native(socket.get()), SD_SEND) != 0) return;
  const auto deadline = Clock::now() + linger;
  std::size_t dropped = 0;
  while (dropped < kMaxLingerBytes) {
    try {
      if (!WaitReadable(socket.get(), deadline)) return;
    } catch (const ServerError&) {
      return;
    }
    const int got = ::recv(Native(socket.get()), buffer.data(), static_cast<int>(buffer.size()), 0);
    if (got <= 0) return;
    dropped += static_cast<std::size_t>(got);
  }
}

}  // namespace

void SendResponse(NativeSocket socket, Response& response, const ConnectionLimits& limits,
                  std::span<char> buffer) {
  const std::chrono::milliseconds allowed = AnswerTime(limits, response.content_length.value_or(0));
  const SendTimes times{limits.write_timeout, Clock::now() + allowed, allowed};
  const auto send_all = [socket, &times](std::span<WSABUF> parts) { SendAll(socket, parts, times); };
  std::string head = ResponseHead(response);
  if (response.file) {
    const std::uint64_t length = response.content_length.value_or(0);
    if (length <= buffer.size()) {
      // A small file (the memo, the icon) goes out with the head in one call.
      const std::size_t size = ReadFileAt(response.file.get(), 0, buffer.first(static_cast<std::size_t>(length)));
      WSABUF parts[2] = {Part(head.data(), head.size()), Part(buffer.data(), size)};
      send_all(parts);
      if (size < length) FailShortFile();
      return;
    }
    // The head shares its packet with the file's first bytes.
    const auto piece = std::make_unique<char[]>(kFilePiece);
    std::uint64_t offset = 0;
    while (offset < length) {
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, kFilePiece));
      const std::size_t size = ReadFileAt(response.file.get(), offset, std::span(piece.get(), wanted));
      if (size == 0) FailShortFile();
      WSABUF parts[2] = {Part(head.data(), head.size()), Part(piece.get(), size)};
      const bool first = offset == 0;
      send_all(std::span(parts).subspan(first ? 0 : 1));
      offset += size;
    }
    return;
  }
  if (!response.escaped_line) {
    WSABUF parts[2] = {Part(head.data(), head.size()), Part(response.body.data(), response.body.size())};
    send_all(std::span(parts, response.body.empty() ? 1 : 2));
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
  WSABUF parts[3] = {Part(head.data(), head.size()), Part(response.body.data(), response.body.size()),
                     Part(buffer.data(), fill_piece())};
  send_all(parts);
  while (!line.empty()) {
    WSABUF part = Part(buffer.data(), fill_piece());
    send_all(std::span(&part, 1));
  }
}

void ServeConnection(UniqueSocket socket, const RouteTable& routes, RequestLog& log,
                     const ConnectionLimits& limits) noexcept {
  try {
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
