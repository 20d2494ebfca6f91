#include "common/replace_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace pelvar {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::size_t FilesIn(const std::string& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

TEST(ReplaceFile, CreatesAndReplacesWholeFilesLeavingNoTemporary) {
  TempDir dir;
  const std::string target = dir / "memo.txt";
  ReplaceFile(target, "first\r\n");
  EXPECT_EQ(ReadFile(target), "first\r\n");
  ReplaceFile(target, "x", Durability::kWritten);
  EXPECT_EQ(ReadFile(target), "x");
  ReplaceFile(target, "");
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_EQ(FilesIn(dir.path()), 1u);
}

TEST(ReplaceFile, NewFileHonoursTheUmaskLikeAPlainCreate) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  ReplaceFile(dir / "desktop.jpg", "abc");
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "desktop.jpg").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(ReplaceFile, MissingFolderReportsTheCreationErrorAndCreatesNothing) {
  TempDir dir;
  const std::string target = dir / "web/desktop.jpg";
  try {
    ReplaceFile(target, "abc");
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to create file \"" + target + "\": No such file or directory");
  }
  EXPECT_EQ(FilesIn(dir.path()), 0u);
}

TEST(ReplaceFile, FailedRenameLeavesTheOldTargetAndNoTemporary) {
  TempDir dir;
  // A folder in the target's place cannot be replaced by a file.
  std::filesystem::create_directory(dir / "mirvo.ini");
  WriteFile(dir / "mirvo.ini/inside", "kept");
  EXPECT_THROW(ReplaceFile(dir / "mirvo.ini", "new"), std::runtime_error);
  EXPECT_EQ(ReadFile(dir / "mirvo.ini/inside"), "kept");
  EXPECT_EQ(FilesIn(dir.path()), 1u);
}

TEST(ReplaceFile, FullDiskLeavesTheOldFileExactlyAsItWas) {
  // /dev/full is not a folder we can write into, so fake a full disk with a
  // size limit on this process instead.
  TempDir dir;
  const std::string target = dir / "mirvo.ini";
  WriteFile(target, "old content");
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(ReplaceFile(target, "this is longer than four bytes"), std::runtime_error);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  EXPECT_EQ(ReadFile(target), "old content");
  EXPECT_EQ(FilesIn(dir.path()), 1u);
}

}  // namespace
}  // namespace pelvar
