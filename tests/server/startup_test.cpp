// The page server's start-up steps: the web files, the route table, the port.
#include "server/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_path.h"
#include "common/system_reason.h"
#include "tests/support/test_support.h"

namespace pelvar::server {
namespace {

// Each test gets a fresh temporary app folder whose web subfolder holds every name in kWebFiles as
// a one-byte regular file.
class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(FileSystemPath(app_ / "web"));
    for (const std::string_view file : kWebFiles) test::WriteFile(app_ / "web/" + std::string(file), "x");
  }
  test::TempDir app_;
  // Declared after app_, so app_ is constructed first and its path exists when this initializer
  // runs; the trailing "/" is the form passed to the functions under test.
  const std::string app_dir_ = app_.path() + "/";
};

#ifndef _WIN32  // on Windows: the black-box test under wine, which can make a FIFO
TEST_F(StartUpTest, AFifoCountsAsThereAndIsReported) {
  // No report is made while every web file is a regular file.
  EXPECT_EQ(OddWebFileReports(app_dir_), std::vector<std::string>{});
  const std::string memo = app_ / "web/memo.txt";
  ::unlink(memo.c_str());
  // The memo is replaced by a FIFO. WebFilesPresent still accepts it, while OddWebFileReports
  // names it by its full path in a single report line.
  ASSERT_EQ(::mkfifo(memo.c_str(), 0600), 0);
  EXPECT_TRUE(WebFilesPresent(app_dir_)) << "the server starts";
  EXPECT_EQ(OddWebFileReports(app_dir_),
            std::vector<std::string>{"Web file \"" + memo +
                                     "\" is a FIFO, not a regular file; it is not served until a regular file takes "
                                     "its place"});
}
#endif

// Each web file in turn is removed, then replaced by a folder of the same name; either makes
// WebFilesPresent false. The file is then restored, so the next round starts from a complete set.
TEST_F(StartUpTest, WebFilesMustAllBeFiles) {
  EXPECT_TRUE(WebFilesPresent(app_dir_));
  for (const std::string_view file : kWebFiles) {
    const std::string name = app_ / "web/" + std::string(file);
    std::filesystem::remove(FileSystemPath(name));
    EXPECT_FALSE(WebFilesPresent(app_dir_)) << file << " missing";
    ASSERT_TRUE(std::filesystem::create_directory(FileSystemPath(name)));
    EXPECT_FALSE(WebFilesPresent(app_dir_)) << "a folder in place of " << file;
    std::filesystem::remove(FileSystemPath(name));
    test::WriteFile(name, "x");
  }
}

TEST_F(StartUpTest, RouteTableInItsOrder) {
  const RouteTable routes = BuildRouteTable(app_dir_, ServerSettings{});
  std::vector<std::string> names;
  for (const Route& route : routes) names.push_back(route.handler_name);
  // Named routes come first in a fixed order, the static files with a "FileLocation " prefix, and
  // the default ServePage comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"TFPWebModule1", "FileLocation default.html", "FileLocation desktop.jpg",
                                             "FileLocation favicon.ico", "FileLocation memo.txt", "ServePage"}));
  EXPECT_TRUE(routes.back().is_default);
}

TEST_F(StartUpTest, AVanishedWebFolderIsReported) {
  // Removing the web folder after SetUp makes BuildRouteTable throw a runtime_error. Its text
  // quotes the folder path, with its trailing slash, in the form SystemPathText gives.
  std::filesystem::remove_all(FileSystemPath(app_ / "web"));
  try {
    BuildRouteTable(app_dir_, ServerSettings{});
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Directory \"" + SystemPathText(app_dir_ + "web/") + "\" does not exist");
  }
}

// The port is the setting reduced modulo 65536: 70000 − 65536 = 4464, 65536 gives 0, and −1 wraps
// round to 65535.
TEST(ListeningPortTest, LowSixteenBits) {
  EXPECT_EQ(ListeningPort(8080), 8080);
  EXPECT_EQ(ListeningPort(70000), 4464);
  EXPECT_EQ(ListeningPort(65535), 65535);
  EXPECT_EQ(ListeningPort(65536), 0);
  EXPECT_EQ(ListeningPort(-1), 65535);
}

// Only the names the capture app replaces whole while the server runs (the
// frame, its signal, the memo) are looked for again when missing, in any
// letter case; every other name, and a like name elsewhere, answers at once.
TEST(WhenMissingForTest, OnlyTheNamesTheAppReplaces) {
  const std::string folder = "/app/web/";
  const struct {
    std::string name;
    WhenMissing expected;
  } cases[] = {
      {"/app/web/desktop.jpg", WhenMissing::kMayBeReplaced},
      {"/app/web/DESKTOP.JPG", WhenMissing::kMayBeReplaced},
      {"/app/web/memo.txt", WhenMissing::kMayBeReplaced},
      {"/app/web/frame.txt", WhenMissing::kMayBeReplaced},
      {"/app/web/favicon.ico", WhenMissing::kAtOnce},
      {"/app/web/default.html", WhenMissing::kAtOnce},
      {"/app/web/nothing", WhenMissing::kAtOnce},
      {"/app/web/sub/desktop.jpg", WhenMissing::kAtOnce},
      {"/other/web/desktop.jpg", WhenMissing::kAtOnce},
  };
  // The whole path is judged against the folder, so a name in a subfolder or in another folder is
  // kAtOnce even when its last part matches.
  for (const auto& c : cases) EXPECT_EQ(WhenMissingFor(c.name, folder), c.expected) << c.name;
}

}  // namespace
}  // namespace pelvar::server

