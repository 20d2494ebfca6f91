/*
 * Checks the HTTP response text the server builds. ResponseHead turns a Response's status, length
 * and type fields into the status line and the header lines. HtmlEscape, HtmlEscapedSize and the
 * piece-by-piece HtmlEscapeInto replace the characters < > & ' and ". ErrorPage composes a whole
 * 500 page from an error name, a message and a list of call names. The tests compare exact
 * strings, so they fix the order of the header lines, the CRLF line ends and the blank line that
 * ends the head.
 */
#include "server/response.h"

#include <gtest/gtest.h>

#include <string>

namespace pelvar::server {
namespace {

// A default Response gives 200 OK. Setting content_length adds a Content-Length line, which comes
// after Status and before Content-Type.
TEST(ResponseHeadTest, LinesInTheirOrder) {
  Response response;
  response.content_length = 12;
  response.content_type = "text/html; charset=UTF-8";
  EXPECT_EQ(ResponseHead(response),
            "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: 12\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n\r\n");
}

// The status line takes the standard reason phrase for the code, while the Status header repeats
// status_text as given, so their letter case can differ. With no content_length set, no
// Content-Length line is written and the type defaults to text/html.
TEST(ResponseHeadTest, ReasonPhraseAndStatusTextDiffer) {
  struct Case {
    int code;
    const char* text;
    const char* head;
  };
  const Case cases[] = {
      {400, "Bad request", "HTTP/1.1 400 Bad Request\r\nStatus: 400 Bad request\r\nContent-Type: text/html\r\n\r\n"},
      {403, "Forbidden", "HTTP/1.1 403 Forbidden\r\nStatus: 403 Forbidden\r\nContent-Type: text/html\r\n\r\n"},
      {404, "Not found", "HTTP/1.1 404 Not Found\r\nStatus: 404 Not found\r\nContent-Type: text/html\r\n\r\n"},
      {405, "Method not allowed",
       "HTTP/1.1 405 Method Not Allowed\r\nStatus: 405 Method not allowed\r\nContent-Type: text/html\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Response response;
    response.status_code = c.code;
    response.status_text = c.text;
    EXPECT_EQ(ResponseHead(response), c.head);
  }
}

TEST(HtmlEscapeTest, EscapesTheFiveCharacters) {
  EXPECT_EQ(HtmlEscape("a=1"), "a=1");
  EXPECT_EQ(HtmlEscape("<script>alert('x' & \"y\")</script>"),
            "&lt;script&gt;alert(&#39;x&#39; &amp; &quot;y&quot;)&lt;/script&gt;");
  // The string is built with an explicit length of 3 so the leading NUL byte is kept rather than
  // ending the string; NUL and UTF-8 bytes come through unescaped.
  EXPECT_EQ(HtmlEscape(std::string("\0\xC3\xA9", 3)), std::string("\0\xC3\xA9", 3)) << "other bytes pass unchanged";
}

TEST(ErrorPageTest, ExactPage) {
  // The message holds quotes and angle brackets, so the expected body shows it escaped, while each
  // stack name is written on its own line followed by <br>.
  const Response page = ErrorPage("FileOpenError", "Unable to open file \"/w/<x>\": No such file or directory",
                                  {"ReadWholeFile", "ServePage"});
  const std::string body =
      "<html><head><title>mirvoconsole: Module Error</title></head>\r\n"
      "\r\n"
      "<body>\r\n"
      "<center><hr><h1>mirvoconsole: ERROR</h1><hr></center><br><br>\r\n"
      "The application encountered the following error:<br>\r\n"
      "<ul>\r\n"
      "<li>Error:  <b>Unable to open file &quot;/w/&lt;x&gt;&quot;: No such file or directory</b>\r\n"
      "<li> Stack trace:<br>\r\n"
      "ReadWholeFile<br>\r\n"
      "ServePage<br>\r\n"
      "</ul><hr>\r\n"
      "</body></html>\r\n";
  EXPECT_EQ(page.body, body);
  EXPECT_EQ(page.status_code, 500);
  // The error name follows a fixed prefix in status_text, yet the status line still reads Internal
  // Server Error.
  EXPECT_EQ(page.status_text, "Application error FileOpenError");
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(page.content_length, body.size());
  EXPECT_EQ(ResponseHead(page),
            "HTTP/1.1 500 Internal Server Error\r\nStatus: 500 Application error FileOpenError\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n\r\n");
}

TEST(HtmlEscapeTest, InPiecesOfAnySize) {
  // Every escaped character appears, alongside NUL and UTF-8 bytes, in runs of the same character,
  // so references sit right against the edges of pieces.
  const std::string text = "a<b>&\"c'\0\xC3\xA9<<&&''\"\"xyz";
  const std::string whole = HtmlEscape(text);
  // HtmlEscapedSize predicts the escaped length without building the text; empty input gives 0.
  EXPECT_EQ(HtmlEscapedSize(text), whole.size());
  EXPECT_EQ(HtmlEscapedSize(""), 0u);
  // Every buffer size from the smallest that always makes progress (6, the
  // longest reference) to one that takes it all.
  for (std::size_t capacity = 6; capacity <= whole.size() + 1; ++capacity) {
    std::string joined;
    std::string buffer(capacity, '\0');
    std::string_view rest = text;
    while (!rest.empty()) {
      // Each call escapes from the front of rest into buffer and reports how many input bytes it
      // took and how many output bytes it wrote.
      const EscapedPiece piece = HtmlEscapeInto(rest, buffer);
      ASSERT_GT(piece.taken, 0u) << "capacity " << capacity;
      ASSERT_LE(piece.written, capacity);
      EXPECT_EQ(buffer.substr(0, piece.written), HtmlEscape(rest.substr(0, piece.taken)))
          << "no reference is cut, capacity " << capacity;
      joined.append(buffer, 0, piece.written);
      rest.remove_prefix(piece.taken);
    }
    EXPECT_EQ(joined, whole) << "capacity " << capacity;
  }
  char small[4];
  // With 4 bytes, no reference longer than 4 fits. "&x" takes nothing, while "ab&x" takes the two
  // letters before the "&" and stops there.
  EXPECT_EQ(HtmlEscapeInto("&x", small).taken, 0u) << "a reference that does not fit is left for the next piece";
  EXPECT_EQ(HtmlEscapeInto("ab&x", small).taken, 2u);
}

}  // namespace
}  // namespace pelvar::server
