/*
 * Checks that SingleInstanceLock::TryAcquire grants one holder per name inside the lock folder and
 * frees the name when the holder is destroyed, and that RuntimeDir falls back to a private cache
 * folder.
 */
#include "common/instance_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace pelvar {
namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder as XDG_RUNTIME_DIR, so locks taken in one test never meet those
  // of another.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
  test::TempDir runtime_;
};

TEST_F(InstanceLockTest, OneHolderPerNameUntilReleased) {
  auto first = SingleInstanceLock::TryAcquire("mirvoconsole");
  ASSERT_TRUE(first);
  EXPECT_FALSE(SingleInstanceLock::TryAcquire("mirvoconsole"));
  EXPECT_TRUE(SingleInstanceLock::TryAcquire("mirvoapp")) << "other names are free";
  first.reset();
  EXPECT_TRUE(SingleInstanceLock::TryAcquire("mirvoconsole"));
}

TEST_F(InstanceLockTest, EachRuntimeFolderIsItsOwnSignIn) {
  auto held = SingleInstanceLock::TryAcquire("mirvoapp");
  ASSERT_TRUE(held);
  test::TempDir other;
  ::setenv("XDG_RUNTIME_DIR", other.path().c_str(), 1);
  // The lock folder is looked up from the environment on each call, so after the variable moves
  // the same name is free again, even though held stays alive.
  EXPECT_TRUE(SingleInstanceLock::TryAcquire("mirvoapp"));
}

TEST_F(InstanceLockTest, FallbackFolderIsPrivateAndInTheUsersCache) {
  ::unsetenv("XDG_RUNTIME_DIR");
  test::TempDir cache;
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  // With XDG_RUNTIME_DIR unset, RuntimeDir must give <cache>/pelvar, created with mode 0700 and
  // owned by the effective user.
  const std::string folder = RuntimeDir();
  EXPECT_EQ(folder, cache / "pelvar") << "never a shared folder such as /tmp";
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_TRUE(SingleInstanceLock::TryAcquire("mirvoapp"));
  ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace pelvar
