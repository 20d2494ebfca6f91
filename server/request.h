#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelvar::server {

// Sizes a request may not exceed; beyond them it is a request error.
struct RequestLimits {
  // The head (request line, header lines and the empty line). Browsers send a
  // few KiB at most; 64 KiB leaves room for large cookies and still bounds memory.
  std::size_t max_head_bytes = 64 * 1024;
  // The body that "Content-Length" announces. No handler needs one; the page
  // only echoes it, and a form a page sends is a few KiB at most, so 64 KiB
  // is plenty. A longer one is refused before any of it is read.
  std::size_t max_body_bytes = 64 * 1024;
};

struct Header {
  std::string name;
  std::string value;
};

// One request as the page server sees it.
struct Request {
  std::string method;   // first word of the request line, as sent
  std::string target;   // second word, as sent
  std::string path;     // target up to "?", "/" in front when missing, a lone "/" made empty
  std::string query;    // text after the first "?"
  std::string version;  // third word without "HTTP/" (empty when there was none)
  std::vector<Header> headers;
  std::string body;

  // The value of the last header line with this name (ASCII case ignored), or nothing.
  const std::string* FindHeader(std::string_view name) const;
};

// Reads one request from the bytes of a connection as they arrive. No I/O:
// the caller feeds what it receives and says when the peer has closed.
//
// The head is read as lines ending in CR LF up to the first empty line; the
// request line is split at single blanks; a version word that does not begin
// with "HTTP/" fails at once; header lines are split at their first ":"; then
// as many body bytes as a positive "Content-Length" announces. Errors throw
// ServerError of kind RequestError with the message the system log receives.
// A head that comes in pieces is gathered until it is complete; the body
// goes straight into the request, so a request is held once.
class RequestReader {
 public:
  explicit RequestReader(RequestLimits limits = {}) : limits_(limits) {}

  // Takes the next bytes. Returns true once the request is complete; bytes
  // after it are counted in extra_bytes() and otherwise ignored.
  bool Add(std::string_view bytes);

  // The peer closed its side: the request is completed with what arrived. A
  // head without its empty line ends where the bytes end; a body that fell
  // short of its "Content-Length" holds what arrived.
  void Finish();

  bool complete() const { return complete_; }
  // The request; valid once complete().
  Request& request() { return request_; }
  // Bytes that arrived after the complete request (a second request, say).
  std::size_t extra_bytes() const { return extra_bytes_; }

 private:
  // `received`: the head's bytes so far.
  void CheckRequestLineOnceComplete(std::string_view received);
  void TakeHead(std::string_view head);
  // Takes the body's bytes among `bytes`; the rest counts as extra bytes.
  void TakeBody(std::string_view bytes);
  void Complete();

  RequestLimits limits_;
  std::string received_;           // the head as far as it arrived, when it comes in pieces
  std::size_t line_searched_ = 0;  // where the search for the request line's end goes on
  std::size_t head_searched_ = 0;  // where the search for the empty line goes on
  bool request_line_checked_ = false;
  std::optional<std::size_t> head_size_;
  std::size_t body_length_ = 0;
  bool complete_ = false;
  std::size_t extra_bytes_ = 0;
  Request request_;
};

// Reads a request from `bytes` in one go, as RequestReader does when it
// receives them at once (and then the peer's close, when `peer_closed`).
// Nothing when the request is not complete yet. Throws as RequestReader.
std::optional<Request> ParseRequest(std::string_view bytes, bool peer_closed, RequestLimits limits = {});

}  // namespace pelvar::server
