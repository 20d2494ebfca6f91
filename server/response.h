#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/native_handles.h"

namespace pelvar::server {

class ServerError;

// A response as handlers fill it. The body is either `body`, followed by
// `escaped_line` when that is set, or, when `file` is set, the first
// `content_length` bytes of that open file.
struct Response {
  int status_code = 200;
  std::string status_text = "OK";
  std::optional<std::uint64_t> content_length;
  std::string_view content_type = "text/html";  // one of the server's fixed types
  std::string body;
  // A last line of the body, HTML-escaped and followed by CR LF as it is
  // sent, so that no escaped copy is ever held (the page's echo of the
  // request body). It views text of the request, which must outlive the
  // sending.
  std::optional<std::string_view> escaped_line;
  UniqueFile file;
};

// The HTTP/1.1 reason phrase of a status code ("Unknown" for codes the page
// server never sends).
std::string_view ReasonPhrase(int status_code);

// The head on the wire: status line with the standard reason phrase, the
// "Status" line with the handler's own text, Content-Length when set, then
// Content-Type, then the empty line; every line ends in CR LF.
std::string ResponseHead(const Response& response);

// `text` with &, <, >, " and ' written as character references.
std::string HtmlEscape(std::string_view text);
// Appends HtmlEscape(text) to `out`.
void AppendHtmlEscaped(std::string& out, std::string_view text);
// The length of HtmlEscape(text).
std::size_t HtmlEscapedSize(std::string_view text);

// How far HtmlEscapeInto got: bytes of the text taken, bytes of `out` written.
struct EscapedPiece {
  std::size_t taken;
  std::size_t written;
};
// Writes the escaped form of the start of `text` into `out`, as far as it
// fits without cutting a character reference; `out` must hold at least 6
// bytes for any progress to be certain.
EscapedPiece HtmlEscapeInto(std::string_view text, std::span<char> out);

// The error page for a handler that failed: status 500, "Application error " +
// kind, the page's lines, Content-Length set. `trace` are the back-trace lines,
// innermost first.
Response ErrorPage(const std::string& kind, const std::string& message, const std::vector<std::string>& trace);

}  // namespace pelvar::server
