/*
 * Turns a handler's Response into what goes on the wire. ResponseHead writes the status line, the
 * handler's own Status line and the content headers. AppendHtmlEscaped, HtmlEscapedSize and
 * HtmlEscapeInto all read one table of character references, so the size HtmlEscapedSize predicts
 * is exactly what the other two write. ErrorPage builds the 500 page for a failed handler,
 * escaping its message and trace lines.
 */
#include "server/response.h"

#include <charconv>

#include "common/program_names.h"

namespace pelvar::server {

namespace {

constexpr std::string_view kApplicationTitle = kPageServerName;
constexpr std::string_view kLineEnd = "\r\n";

// The largest std::uint64_t has 20 decimal digits, so to_chars always fits in 24 bytes.
void AppendNumber(std::string& out, std::uint64_t number) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

// The character reference that stands for `c`, or nothing when `c` stands for itself.
constexpr std::string_view CharacterReference(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

}  // namespace

std::string_view ReasonPhrase(int status_code) {
  switch (status_code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

std::string ResponseHead(const Response& response) {
  std::string head;
  // The fixed text, the longest reason phrase and up to two numbers stay under 128 bytes; the two
  // strings a handler sets are added on top.
  head.reserve(128 + response.status_text.size() + response.content_type.size());
  head += "HTTP/1.1 ";
  AppendNumber(head, static_cast<std::uint64_t>(response.status_code));
  head += ' ';
  head += ReasonPhrase(response.status_code);
  head += kLineEnd;
  // The code appears twice, first with the standard phrase and then with the handler's text; for
  // example, 500 gives "500 Internal Server Error", then "Status: 500 Application error
  // RequestError".
  head += "Status: ";
  AppendNumber(head, static_cast<std::uint64_t>(response.status_code));
  head += ' ';
  head += response.status_text;
  head += kLineEnd;
  if (response.content_length) {
    head += "Content-Length: ";
    AppendNumber(head, *response.content_length);
    head += kLineEnd;
  }
  head += "Content-Type: ";
  head += response.content_type;
  head += kLineEnd;
  head += kLineEnd;
  return head;
}

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const std::string_view reference = CharacterReference(c);
    if (reference.empty()) {
      out += c;
    } else {
      out += reference;
    }
  }
}

std::size_t HtmlEscapedSize(std::string_view text) {
  std::size_t size = text.size();
  // Each reference replaces one character, so it adds its length less one: "a<b" gives 3 + 3 = 6,
  // the length of "a&lt;b".
  for (const char c : text) size += CharacterReference(c).empty() ? 0 : CharacterReference(c).size() - 1;
  return size;
}

EscapedPiece HtmlEscapeInto(std::string_view text, std::span<char> out) {
  EscapedPiece piece{0, 0};
  for (; piece.taken < text.size(); ++piece.taken) {
    const char c = text[piece.taken];
    const std::string_view reference = CharacterReference(c);
    if (reference.empty()) {
      if (piece.written == out.size()) break;
      out[piece.written++] = c;
    } else {
      // A reference is written whole or not at all, and the loop stops at the first character that
      // does not fit, so `taken` counts only text whose escaped form is in `out`.
      if (out.size() - piece.written < reference.size()) break;
      reference.copy(out.data() + piece.written, reference.size());
      piece.written += reference.size();
    }
  }
  return piece;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscaped(out, text);
  return out;
}

Response ErrorPage(const std::string& kind, const std::string& message, const std::vector<std::string>& trace) {
  Response response;
  response.status_code = 500;
  response.status_text = "Application error " + kind;
  response.content_type = "text/html";
  std::string& body = response.body;
  const auto line = [&body](std::string_view text) {
    body += text;
    body += kLineEnd;
  };
  body += "<html><head><title>";
  body += kApplicationTitle;
  body += ": Module Error</title></head>";
  body += kLineEnd;
  line("");
  line("<body>");
  body += "<center><hr><h1>";
  body += kApplicationTitle;
  line(": ERROR</h1><hr></center><br><br>");
  line("The application encountered the following error:<br>");
  line("<ul>");
  body += "<li>Error:  <b>";
  // The message and the trace lines are escaped before they go into the page; the fixed markup
  // around them is not.
  AppendHtmlEscaped(body, message);
  line("</b>");
  line("<li> Stack trace:<br>");
  for (const std::string& frame : trace) {
    AppendHtmlEscaped(body, frame);
    line("<br>");
  }
  line("</ul><hr>");
  line("</body></html>");
  // The length is taken from the finished body, so the head can announce it before anything is
  // sent.
  response.content_length = body.size();
  return response;
}

}  // namespace pelvar::server
