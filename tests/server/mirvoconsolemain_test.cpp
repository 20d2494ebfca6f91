// The page server's handlers: the page built from the template, the file
// locations of the web folder, the web module.
#include "server/mirvoconsolemain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/file_path.h"
#include "common/system_reason.h"
#include "server/server_error.h"
#include "tests/support/test_support.h"

namespace pelvar::server {
namespace {

// Lines end at CR, LF or CR LF, and every line, the last one included, is written with CR LF. A CR
// LF pair counts as one line end, so "A\nB\rC\r\n\nD" has five lines: A, B, C, an empty one and D.
TEST(FillTemplateTest, LinesEndInCrLf) {
  EXPECT_EQ(FillTemplate("A\r\nB", 1000, "T"), "A\r\nB\r\n");
  EXPECT_EQ(FillTemplate("A\r\nB\r\n", 1000, "T"), "A\r\nB\r\n") << "a final line end adds no line";
  EXPECT_EQ(FillTemplate("", 1000, "T"), "");
  EXPECT_EQ(FillTemplate("A\nB\rC\r\n\nD", 1000, "T"), "A\r\nB\r\nC\r\n\r\nD\r\n");
  EXPECT_EQ(FillTemplate("A\n\r", 1000, "T"), "A\r\n\r\n") << "LF then CR are two line ends";
  EXPECT_EQ(FillTemplate("\xEF\xBB\xBF"
                         "A",
                         1000, "T"),
            "A\r\n")
      << "the byte-order mark is dropped";
}

// Each whole Speed marker becomes the signed decimal speed, and Title markers are filled
// afterwards with the title as given. Markers are found as whole strings from the left, so in
// "%%%%%Speed%%%%%" the match starts at the second percent sign and leaves one on each side,
// giving "%7%". A marker broken by a line end is not replaced.
TEST(FillTemplateTest, Placeholders) {
  EXPECT_EQ(FillTemplate("%%%%Speed%%%%/%%%%Speed%%%%", 250, "T"), "250/250\r\n");
  EXPECT_EQ(FillTemplate("%%%%Speed%%%%", -5, "T"), "-5\r\n");
  EXPECT_EQ(FillTemplate("<%%%%Title%%%%>", 1, "Class-1"), "<Class-1>\r\n");
  EXPECT_EQ(FillTemplate("%%%%Title%%%%", 1, "%%%%Speed%%%%"), "%%%%Speed%%%%\r\n")
      << "a Title is inserted after the Speed was replaced";
  EXPECT_EQ(FillTemplate("<h1>%%%%Title%%%%</h1>", 1, "</h1><script>alert('x')</script> & \"Co\""),
            "<h1></h1><script>alert('x')</script> & \"Co\"</h1>\r\n")
      << "the title is inserted as it stands, markup and all";
  EXPECT_EQ(FillTemplate("%%%%Title%%%%%%%%Title%%%%", 1, "%%%%Title%%%%"), "%%%%Title%%%%%%%%Title%%%%\r\n")
      << "inserted text is not searched again";
  EXPECT_EQ(FillTemplate("%%%%%Speed%%%%%", 7, "T"), "%7%\r\n") << "left to right";
  EXPECT_EQ(FillTemplate("%%%%speed%%%%", 7, "T"), "%%%%speed%%%%\r\n") << "case-sensitive";
  EXPECT_EQ(FillTemplate("%%%%Spe\r\ned%%%%", 7, "T"), "%%%%Spe\r\ned%%%%\r\n") << "split over two lines";
  // The full negative range of a 32-bit speed is printed, down to -2147483648.
  EXPECT_EQ(FillTemplate("%%%%Speed%%%%", INT32_MIN, "T"), "-2147483648\r\n");
}

// A request with only the method and path set; every other field keeps its default.
Request Get(std::string path, std::string method = "GET") {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  return request;
}

// Builds a web folder inside a temporary app folder with a 14-byte memo.txt, a subfolder holding
// a.txt and, outside POSIX-less builds, a FIFO.
class FileLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(FileSystemPath(web_ + "sub"));
    test::WriteFile(web_ + "memo.txt", "Hello World!\r\n");
    test::WriteFile(web_ + "sub/a.txt", "a");
    // This file lies in the app folder above web_, so "/memo.txt/../mirvo.ini" names a file that
    // exists outside the web folder and must be refused with 403.
    test::WriteFile(app_ / "mirvo.ini", "[Configuration]\r\n");
#ifndef _WIN32  // a Windows program cannot make one; the black-box test under wine serves one to the .exe
    ASSERT_EQ(::mkfifo((web_ + "pipe").c_str(), 0600), 0);
#endif
  }
  test::TempDir app_;
  // Ends in a slash; the handler is given it as the folder that file names are taken under.
  const std::string web_ = app_.path() + "/web/";
};

TEST_F(FileLocationTest, Answers) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* text;
  };
  // A one-segment path names a file directly; with more segments the first is dropped and the rest
  // is taken below the web folder, so "/desktop.jpg/memo.txt" serves memo.txt and
  // "/memo.txt/sub/a.txt" serves sub/a.txt. The method is compared ignoring case and only GET
  // passes. A trailing slash gives 400, and a path leaving the folder gives 403, while ".." that
  // stays inside still serves the file.
  const Case cases[] = {
      {"GET", "/memo.txt", 200, "OK"},
      {"get", "/memo.txt", 200, "OK"},
      {"GET", "/desktop.jpg/memo.txt", 200, "OK"},
      {"GET", "/memo.txt/sub/a.txt", 200, "OK"},
      {"GET", "/memo.txt/../web/memo.txt", 200, "OK"},
      {"POST", "/memo.txt", 405, "Method not allowed"},
      {"HEAD", "/memo.txt", 405, "Method not allowed"},
      {"head", "/desktop.jpg/memo.txt", 405, "Method not allowed"},
      {"BREW", "/nothing/../..", 405, "Method not allowed"},  // the method is checked first
      {"GET", "/memo.txt/", 400, "Bad request"},
      {"GET", "/memo.txt/../mirvo.ini", 403, "Forbidden"},
      {"GET", "/memo.txt/..", 403, "Forbidden"},
      {"GET", "/memo.txt/nothing", 404, "Not found"},
      // Names below the location are used as received; the file system decides.
      {"GET", "/MEMO.TXT", test::NamesIgnoreCase() ? 200 : 404, test::NamesIgnoreCase() ? "OK" : "Not found"},
      {"GET", "/memo.txt/sub", 404, "Not found"},  // a folder does not count
      {"GET", "/memo.txt/.", 404, "Not found"},
      {"GET", "/memo.txt/memo.txt/x", 404, "Not found"},
      {"GET", "/memo.txt/pipe", 404, "Not found"},  // a FIFO is never read, so it cannot block
  };
  // A 200 answer carries an open file as octet-stream; every refusal carries text/html with no
  // length, no file and an empty body.
  for (const Case& c : cases) {
    const Response response = ServeFileLocation(Get(c.path, c.method), web_);
    EXPECT_EQ(response.status_code, c.status) << c.method << " " << c.path;
    EXPECT_EQ(response.status_text, c.text) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(response.content_type, "Application/octet-stream");
      EXPECT_TRUE(response.file.valid());
    } else {
      EXPECT_EQ(response.content_type, "text/html");
      EXPECT_FALSE(response.content_length);
      EXPECT_FALSE(response.file.valid());
      EXPECT_EQ(response.body, "");
    }
  }
}

TEST_F(FileLocationTest, SizeIsTheOpenFilesSize) {
  const Response response = ServeFileLocation(Get("/memo.txt"), web_);
  ASSERT_TRUE(response.content_length);
  // 14 is the byte count of "Hello World!\r\n": twelve characters and the CR LF.
  EXPECT_EQ(*response.content_length, 14u);
}

#ifndef _WIN32  // on Windows: tests/windows/windows_files_test.cpp
TEST_F(FileLocationTest, AFileThatCannotBeOpenedFailsWithItsReason) {
  // A link that points at itself exists but can never be opened, whoever runs the test.
  ASSERT_EQ(::symlink("loop", (web_ + "loop").c_str()), 0);
  try {
    ServeFileLocation(Get("/memo.txt/loop"), web_);
    FAIL() << "no error";
  } catch (const ServerError& error) {
    EXPECT_EQ(error.kind(), "FileOpenError");
    EXPECT_EQ(std::string(error.what()), "Unable to open file \"" + web_ + "loop\": Too many levels of symbolic links");
  }
}
#endif

TEST_F(FileLocationTest, ANameWithANulIsNoFile) {
  // The 14-byte string keeps the NUL, so the name is "memo.txt\0.jpg"; 404 shows it is not cut at
  // the NUL and served as memo.txt.
  EXPECT_EQ(ServeFileLocation(Get(std::string("/memo.txt\0.jpg", 14)), web_).status_code, 404);
}

TEST_F(FileLocationTest, ServePageReadsTheTemplateAtEveryRequest) {
  // The template is rewritten and then removed further down, and each ServePage call reflects the
  // file as it stands at that call.
  test::WriteFile(web_ + "default.html", "<p>%%%%Title%%%% %%%%Speed%%%%</p>\n");
  Request post = Get("", "POST");
  post.body = "a=1";
  Response response = ServePage(post, web_ + "default.html", 500, "Class-1");
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.content_type, "text/html; charset=UTF-8");
  EXPECT_EQ(response.body, "<p>Class-1 500</p>\r\n");
  ASSERT_TRUE(response.escaped_line);
  // The escaped line points into post.body, so it holds only as long as that string stays
  // unchanged.
  EXPECT_EQ(response.escaped_line->data(), post.body.data()) << "the request's body is not copied";
  // The length adds the escaped request body, here the 3 bytes of "a=1", and 2 for the CR LF after
  // it.
  EXPECT_EQ(response.content_length, response.body.size() + 3 + 2);

  // The length counts the body as escaped: "&quot;" for the quote.
  post.body = "\"<a>\"";
  // The quote, '<', 'a', '>' and quote become 6, 4, 1, 4 and 6 bytes once escaped, plus 2 for the
  // CR LF.
  EXPECT_EQ(ServePage(post, web_ + "default.html", 500, "Class-1").content_length,
            response.body.size() + 6 + 4 + 1 + 4 + 6 + 2);

  test::WriteFile(web_ + "default.html", "changed");
  const Response head = ServePage(Get("", "HEAD"), web_ + "default.html", 500, "Class-1");
  EXPECT_EQ(head.body, "changed\r\n");
  // A HEAD has no body to echo, so the escaped line is present but empty.
  EXPECT_EQ(head.escaped_line, "");
  // 9 for "changed\r\n" and 2 for the CR LF that still ends the empty escaped line.
  EXPECT_EQ(head.content_length, 9u + 2);

  std::filesystem::remove(FileSystemPath(web_ + "default.html"));
  try {
    ServePage(Get(""), web_ + "default.html", 500, "Class-1");
    FAIL() << "no error";
  } catch (const ServerError& error) {
    EXPECT_EQ(error.kind(), "FileOpenError");
    // The path in the message is given in the system's form, followed by the reason the file is
    // missing.
    EXPECT_EQ(std::string(error.what()), "Unable to open file \"" + SystemPathText(web_ + "default.html") + "\": " + test::MissingFileReason());
  }
}

TEST(WebModuleTest, HasNoActions) {
  struct Case {
    const char* path;
    const char* message;
  };
  // The module name is matched ignoring case, with or without a trailing slash. With nothing after
  // it the error says there is no action name; with one or more further segments it says the
  // action name is invalid.
  const Case cases[] = {
      {"/TFPWebModule1", "No action name and no default action"},
      {"/tfpwebmodule1/", "No action name and no default action"},
      {"/TFPWebModule1/x", "Invalid action name and no default action"},
      {"/TFPWebModule1/x/y", "Invalid action name and no default action"},
  };
  for (const Case& c : cases) {
    try {
      TFPWebModule1::HandleRequest(Get(c.path));
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const ServerError& error) {
      EXPECT_EQ(error.kind(), "ActionError");
      EXPECT_EQ(std::string(error.what()), c.message) << c.path;
    }
  }
}

}  // namespace
}  // namespace pelvar::server
