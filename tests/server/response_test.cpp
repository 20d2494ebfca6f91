#include "server/response.h"

#include <gtest/gtest.h>

#include <string>

namespace pelvar::server {
namespace {

TEST(ResponseHeadTest, LinesInTheirOrder) {
  Response response;
  response.content_length = 12;
  response.content_type = "text/html; charset=UTF-8";
  EXPECT_EQ(ResponseHead(response),
            "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: 12\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n\r\n");
}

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
  EXPECT_EQ(HtmlEscape(std::string("\0\xC3\xA9", 3)), std::string("\0\xC3\xA9", 3)) << "other bytes pass unchanged";
}

TEST(ErrorPageTest, ExactPage) {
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
  EXPECT_EQ(page.status_text, "Application error FileOpenError");
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(page.content_length, body.size());
  EXPECT_EQ(ResponseHead(page),
            "HTTP/1.1 500 Internal Server Error\r\nStatus: 500 Application error FileOpenError\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n\r\n");
}

}  // namespace
}  // namespace pelvar::server
