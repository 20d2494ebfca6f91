// The start-up checks: the title of the executable, the web folder and the
// page server beside it.
#include "app/startup_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

namespace fs = std::filesystem;

TEST(TitleOfExecutableTest, Table) {
  EXPECT_EQ(TitleOfExecutable("/opt/pelvar/mirvoapp"), "mirvoapp");
  EXPECT_EQ(TitleOfExecutable("/opt/pelvar/mirvoapp.exe"), "mirvoapp");
  EXPECT_EQ(TitleOfExecutable("/opt/pel.var/mirvo.app.bin"), "mirvo.app");
  EXPECT_EQ(TitleOfExecutable("/opt/pelvar/.hidden"), ".hidden");
  EXPECT_EQ(TitleOfExecutable("mirvoapp"), "mirvoapp");
}

class StartUpProblemTest : public ::testing::Test {
 protected:
  std::string app_dir() const { return dir_.path() + "/"; }
  test::TempDir dir_;
};

TEST_F(StartUpProblemTest, BothInPlace) {
  fs::create_directory(dir_ / "web");
  test::WriteFile(dir_ / "mirvoconsole", "");
  EXPECT_EQ(StartUpProblem(app_dir()), std::nullopt);
}

TEST_F(StartUpProblemTest, FolderIsCheckedFirst) {
  EXPECT_EQ(StartUpProblem(app_dir()), "ERROR: Cannot find directory \"" + app_dir() + "web/\".");
}

TEST_F(StartUpProblemTest, FileNamedWebIsNoFolder) {
  test::WriteFile(dir_ / "web", "");
  test::WriteFile(dir_ / "mirvoconsole", "");
  EXPECT_EQ(StartUpProblem(app_dir()), "ERROR: Cannot find directory \"" + app_dir() + "web/\".");
}

TEST_F(StartUpProblemTest, LinkToFolderCounts) {
  fs::create_directory(dir_ / "real-web");
  fs::create_directory_symlink(dir_ / "real-web", dir_ / "web");
  test::WriteFile(dir_ / "mirvoconsole", "");
  EXPECT_EQ(StartUpProblem(app_dir()), std::nullopt);
}

TEST_F(StartUpProblemTest, ServerMissingOrAFolder) {
  fs::create_directory(dir_ / "web");
  const std::string expected = "ERROR: Cannot find file \"" + app_dir() + "mirvoconsole\".";
  EXPECT_EQ(StartUpProblem(app_dir()), expected);
  fs::create_directory(dir_ / "mirvoconsole");
  EXPECT_EQ(StartUpProblem(app_dir()), expected);
}

}  // namespace
}  // namespace pelvar::app
