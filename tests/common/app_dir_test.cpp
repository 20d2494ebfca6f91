/*
 * Checks that FolderOf keeps a path up to and including its last slash, and that AppDir names the
 * folder holding common_tests and stays the same after the working folder changes to "/".
 */
#include "common/app_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace pelvar {
namespace {

TEST(FolderOf, KeepsEverythingUpToTheLastSlash) {
  const struct {
    const char* path;
    const char* folder;
  } cases[] = {
      {"/opt/pelvar/mirvoapp", "/opt/pelvar/"},
      {"/mirvoapp", "/"},
      {"mirvoapp", ""},
      {"/a b/c/", "/a b/c/"},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
}

TEST(AppDir, IsTheExecutablesFolderWhateverTheWorkingFolder) {
  const std::string before = AppDir();
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(AppDir(), before);
  EXPECT_EQ(before.back(), '/');
  EXPECT_EQ(::access((before + "common_tests").c_str(), X_OK), 0);
}

}  // namespace
}  // namespace pelvar
