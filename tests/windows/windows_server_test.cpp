// The page server's file location on Windows: a file another program holds
// without sharing it cannot be opened, and the error names the system's reason.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "common/system_reason.h"
#include "common/windows/wide_text.h"
#include "server/mirvoconsolemain.h"
#include "server/server_error.h"
#include "tests/support/test_support.h"

namespace pelvar::server {
namespace {

TEST(WindowsFileLocation, AFileHeldWithoutSharingFailsWithItsReason) {
  test::TempDir app;
  std::filesystem::create_directories(windows::WideFromUtf8(app / "web"));
  const std::string web = app / "web/";
  test::WriteFile(web + "memo.txt", "memo");
  const std::optional<std::wstring> wide = windows::WidePath(web + "memo.txt");
  ASSERT_TRUE(wide.has_value());
  // As an editor that opens the file for writing and shares nothing.
  const UniqueFile holder(
      ::CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.valid());
  Request request;
  request.method = "GET";
  request.path = "/memo.txt";
  try {
    ServeFileLocation(request, web);
    FAIL() << "no error";
  } catch (const ServerError& error) {
    EXPECT_EQ(error.kind(), "FileOpenError");
    EXPECT_EQ(std::string(error.what()),
              "Unable to open file \"" + SystemPathText(web + "memo.txt") + "\": " + SystemReason(ERROR_SHARING_VIOLATION));
  }
}

}  // namespace
}  // namespace pelvar::server
