// The start-up checks: the title of the executable, the web folder and the
// page server beside it.
#include "app/startup_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/file_path.h"
#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

namespace fs = std::filesystem;

// PageServerFileName adds ".exe" only in a Windows build; the StartUpProblem tests below build
// their expected paths from it, so they hold on either system.
TEST(PageServerFileNameTest, ThisSystemsExecutable) {
#ifdef _WIN32
  EXPECT_EQ(PageServerFileName(), "mirvoconsole.exe");
#else
  EXPECT_EQ(PageServerFileName(), "mirvoconsole");
#endif
}

// Only the last extension is dropped, so dots in folder names stay and "mirvo.app.bin" keeps
// "mirvo.app"; a name that starts with a dot is kept whole, and a bare name with no folder comes
// back unchanged.
TEST(TitleOfExecutableTest, Table) {
  EXPECT_EQ(TitleOfExecutable("/opt/pelvar/mirvoapp"), "mirvoapp");
  EXPECT_EQ(TitleOfExecutable("/opt/pelvar/mirvoapp.exe"), "mirvoapp");
  EXPECT_EQ(TitleOfExecutable("/opt/pel.var/mirvo.app.bin"), "mirvo.app");
  EXPECT_EQ(TitleOfExecutable("/opt/pelvar/.hidden"), ".hidden");
  EXPECT_EQ(TitleOfExecutable("mirvoapp"), "mirvoapp");
}

// Each test gets a fresh temporary folder; app_dir ends in a slash, and the expected messages
// append "web/" straight after it.
class StartUpProblemTest : public ::testing::Test {
 protected:
  std::string app_dir() const { return dir_.path() + "/"; }
  test::TempDir dir_;
};

TEST_F(StartUpProblemTest, BothInPlace) {
  fs::create_directory(FileSystemPath(dir_ / "web"));
  test::WriteFile(dir_ / PageServerFileName(), "");
  EXPECT_EQ(StartUpProblem(app_dir()), std::nullopt);
}

// With neither the web folder nor the page server present, only the missing folder is reported, so
// the folder is checked before the file.
TEST_F(StartUpProblemTest, FolderIsCheckedFirst) {
  EXPECT_EQ(StartUpProblem(app_dir()), "ERROR: Cannot find directory \"" + app_dir() + "web/\".");
}

// A plain file named web is not taken for the folder, even when the page server is in place.
TEST_F(StartUpProblemTest, FileNamedWebIsNoFolder) {
  test::WriteFile(dir_ / "web", "");
  test::WriteFile(dir_ / PageServerFileName(), "");
  EXPECT_EQ(StartUpProblem(app_dir()), "ERROR: Cannot find directory \"" + app_dir() + "web/\".");
}

// A symbolic link to a folder is accepted as the web folder, so the check follows links.
TEST_F(StartUpProblemTest, LinkToFolderCounts) {
#ifdef _WIN32
  GTEST_SKIP() << "a link to a folder needs a privilege on Windows (and wine makes none)";
#endif
  fs::create_directory(FileSystemPath(dir_ / "real-web"));
  fs::create_directory_symlink(FileSystemPath(dir_ / "real-web"), FileSystemPath(dir_ / "web"));
  test::WriteFile(dir_ / PageServerFileName(), "");
  EXPECT_EQ(StartUpProblem(app_dir()), std::nullopt);
}

// An app folder whose path is not ASCII: on Windows the check must not read
// the UTF-8 path in the system's code page.
TEST_F(StartUpProblemTest, FolderWithAccentedName) {
  const std::string app_dir = dir_ / "Zo\xC3\xAB Sharing/";
  fs::create_directories(FileSystemPath(app_dir + "web"));
  test::WriteFile(app_dir + PageServerFileName(), "");
  EXPECT_EQ(StartUpProblem(app_dir), std::nullopt);
}

// The same message comes whether the page server is absent or a folder holds its name, so a folder
// does not pass as the executable.
TEST_F(StartUpProblemTest, ServerMissingOrAFolder) {
  fs::create_directory(FileSystemPath(dir_ / "web"));
  const std::string expected = "ERROR: Cannot find file \"" + app_dir() + PageServerFileName() + "\".";
  EXPECT_EQ(StartUpProblem(app_dir()), expected);
  fs::create_directory(FileSystemPath(dir_ / PageServerFileName()));
  EXPECT_EQ(StartUpProblem(app_dir()), expected);
}

}  // namespace
}  // namespace pelvar::app
