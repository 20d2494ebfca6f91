// File rights as an ordinary user sees them (this program runs as one, see
// tests/support/ordinary_user.h): whole-file replacement and the
// single-instance lock's folder.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/instance_lock.h"
#include "common/replace_file.h"
#include "common/user_folders.h"
#include "tests/common/temporary_kinds.h"
#include "tests/support/test_support.h"

namespace pelvar {
namespace {

namespace fs = std::filesystem;
using detail::TemporaryFiles;
using test::NamesIn;
using test::ReadFile;
using test::StatOf;
using test::TempDir;
using test::WriteFile;
using FolderMode = test::ScopedFolderMode;

// Runs every test once for each kind of temporary file that test::TemporaryKinds lists, passing
// the kind through to detail::ReplaceFile.
class RightsTest : public ::testing::TestWithParam<TemporaryFiles> {
 protected:
  void SetUp() override {
    // Root passes permission checks that these tests rely on, so their expectations would not hold
    // for it.
    ASSERT_NE(::geteuid(), 0u) << "rights tests mean nothing for root: build them with ORDINARY_USER";
  }
  // Durability defaults to kSynced when a test does not choose one.
  void Replace(const std::string& target, std::string_view content, Durability durability = Durability::kSynced) {
    detail::ReplaceFile(target, content, durability, GetParam());
  }
  // The text of the error that Replace throws, or "no error".
  std::string ReplaceError(const std::string& target, std::string_view content) {
    // Only std::runtime_error is turned into text; any other exception leaves the test.
    try {
      Replace(target, content);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "no error";
  }
};

INSTANTIATE_TEST_SUITE_P(Temporaries, RightsTest, test::TemporaryKinds(), test::TemporaryKindName);

TEST_P(RightsTest, FileTheUserMadeReadOnlyIsNotOverwritten) {
  // None of these modes gives the owner write access, whether or not read or execute bits are set;
  // each runs in its own folder.
  for (const mode_t mode : {0444, 0400, 0000, 0555, 0044}) {
    TempDir dir;
    const std::string target = dir / "mirvo.ini";
    WriteFile(target, "[Configuration]\r\nPort=9000\r\n");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    const ino_t inode = StatOf(target).st_ino;
    EXPECT_EQ(ReplaceError(target, "new"), "Unable to create file \"" + target + "\": Permission denied")
        << std::oct << mode;
    // The error must leave the same inode, the same mode and no temporary file in the folder.
    EXPECT_EQ(StatOf(target).st_ino, inode) << "the very same file";
    EXPECT_EQ(StatOf(target).st_mode & 07777, mode);
    EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{"mirvo.ini"}) << "no temporary file left";
    ::chmod(target.c_str(), 0600);
    EXPECT_EQ(ReadFile(target), "[Configuration]\r\nPort=9000\r\n");
  }
}

TEST_P(RightsTest, ReadOnlyFileBehindALinkIsNotOverwritten) {
  TempDir dir;
  fs::create_directory(dir / "real");
  WriteFile(dir / "real/memo.txt", "kept");
  ASSERT_EQ(::chmod((dir / "real/memo.txt").c_str(), 0444), 0);
  // The link is relative, so it resolves inside the temporary folder.
  fs::create_symlink("real/memo.txt", dir / "memo.txt");
  // The message names the link path as the caller passed it, and the link stays a link to the
  // unchanged file.
  EXPECT_EQ(ReplaceError(dir / "memo.txt", "new"),
            "Unable to create file \"" + (dir / "memo.txt") + "\": Permission denied")
      << "the error names the file as the caller does";
  EXPECT_TRUE(fs::is_symlink(dir / "memo.txt"));
  EXPECT_EQ(ReadFile(dir / "real/memo.txt"), "kept");
}

TEST_P(RightsTest, WritableFileInAFolderTheUserCannotWriteIsWrittenInPlace) {
  for (const Durability durability : {Durability::kSynced, Durability::kWritten}) {
    TempDir dir;
    const std::string target = dir / "memo.txt";
    WriteFile(target, "a longer old content\r\n");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const ino_t inode = StatOf(target).st_ino;
    // With the folder at 0555 no file can be made beside the target, so it is rewritten through
    // its own inode: a new content shorter than the old shows that the file was truncated first,
    // and its mode 0640 stays.
    const FolderMode read_only(dir.path(), 0555);
    Replace(target, "new\r\n", durability);
    EXPECT_EQ(ReadFile(target), "new\r\n") << "truncated, then written";
    EXPECT_EQ(StatOf(target).st_ino, inode) << "in place";
    EXPECT_EQ(StatOf(target).st_mode & 07777, 0640u);
    EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{"memo.txt"});
  }
}

// The link's own folder is writable but the file's is not; the new content must reach the real
// file and the link must stay a link.
TEST_P(RightsTest, LinkIntoAFolderTheUserCannotWriteIsWrittenThrough) {
  TempDir dir;
  fs::create_directory(dir / "locked");
  WriteFile(dir / "locked/mirvo.ini", "old");
  fs::create_symlink("locked/mirvo.ini", dir / "mirvo.ini");
  const FolderMode read_only(dir / "locked", 0555);
  Replace(dir / "mirvo.ini", "new");
  EXPECT_EQ(ReadFile(dir / "locked/mirvo.ini"), "new");
  EXPECT_TRUE(fs::is_symlink(dir / "mirvo.ini"));
}

TEST_P(RightsTest, WhatCannotBeWrittenInAnyWayIsReported) {
  struct Case {
    const char* description;
    bool file_exists;
    mode_t file_mode;
  };
  // A new file needs the folder, and a read-only file cannot be opened for writing either, so both
  // cases end in "Permission denied" and leave the folder's names as they were (none or one).
  for (const Case& c : {Case{"a new file in a folder the user cannot write", false, 0},
                        Case{"a read-only file in a folder the user cannot write", true, 0444}}) {
    TempDir dir;
    const std::string target = dir / "desktop.jpg";
    if (c.file_exists) {
      WriteFile(target, "old");
      ::chmod(target.c_str(), c.file_mode);
    }
    const FolderMode read_only(dir.path(), 0555);
    EXPECT_EQ(ReplaceError(target, "new"), "Unable to create file \"" + target + "\": Permission denied")
        << c.description;
    EXPECT_EQ(NamesIn(dir.path()).size(), c.file_exists ? 1u : 0u) << c.description;
  }
}

// The single-instance lock without a runtime folder from the desktop.
class LockFolderTest : public ::testing::Test {
 protected:
  // Without XDG_RUNTIME_DIR the lock folder falls back to pelvar in XDG_CACHE_HOME, here a fresh
  // temporary folder.
  void SetUp() override {
    ASSERT_NE(::geteuid(), 0u);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }
  std::string LockFolder() const { return cache_ / "pelvar"; }
  // The message of the error that TryAcquire throws, or "no error".
  static std::string AcquireError(const std::string& name = "mirvoconsole") {
    try {
      const auto lock = SingleInstanceLock::TryAcquire(name);
      return lock ? "no error (taken)" : "no error (held by another copy)";
    } catch (const std::runtime_error& error) {
      return error.what();
    }
  }
  TempDir cache_;
};

TEST_F(LockFolderTest, FallbackIsAPrivateFolderInTheUsersCache) {
  ::setenv("XDG_CACHE_HOME", (cache_ / "deeper/cache").c_str(), 1);
  EXPECT_EQ(RuntimeDir(), cache_ / "deeper/cache/pelvar");
  EXPECT_EQ(StatOf(cache_ / "deeper/cache/pelvar").st_mode & 07777, 0700u);
  EXPECT_EQ(StatOf(cache_ / "deeper/cache").st_mode & 07777, 0700u) << "a cache folder made as the desktop does";
  auto first = SingleInstanceLock::TryAcquire("mirvoconsole");
  ASSERT_TRUE(first);
  char host[256] = {};
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name always ends
  // in a zero byte.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_TRUE(test::IsRegularFile(cache_ / "deeper/cache/pelvar/mirvoconsole@" + host + ".lock"))
      << "named after this machine: a shared home folder must not bind other machines";
  // A second acquisition while the first is held gives an empty result; once the first is reset,
  // the lock can be taken again.
  EXPECT_FALSE(SingleInstanceLock::TryAcquire("mirvoconsole")) << "held by the first copy: not an error";
  first.reset();
  EXPECT_TRUE(SingleInstanceLock::TryAcquire("mirvoconsole"));
}

// With no cache variable the folder is .cache/pelvar under HOME; HOME is set back afterwards, to
// an empty value if it was unset.
TEST_F(LockFolderTest, WithoutACacheVariableTheHomeFolderDecides) {
  ::unsetenv("XDG_CACHE_HOME");
  TempDir home;
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(RuntimeDir(), home / ".cache/pelvar");
  EXPECT_TRUE(SingleInstanceLock::TryAcquire("mirvoapp"));
  ::setenv("HOME", old_home.c_str(), 1);
}

TEST_F(LockFolderTest, FolderAnotherUserControlsIsRefusedWithAMessage) {
  struct Case {
    const char* description;
    std::function<void(const std::string& folder)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a link to a folder of root's", [](const std::string& f) { fs::create_symlink("/tmp", f); },
       "it is a symbolic link"},
      {"a link to a private folder of ours",
       [](const std::string& f) {
         fs::create_directory(f + "-real");
         ::chmod((f + "-real").c_str(), 0700);
         fs::create_symlink(f + "-real", f);
       },
       "it is a symbolic link"},
      {"a file", [](const std::string& f) { WriteFile(f, ""); }, "it is not a folder"},
      {"a folder others may enter",
       [](const std::string& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 0755);
       },
       "its mode is 0755"},
      {"a folder others may write",
       [](const std::string& f) {
         fs::create_directory(f);
         ::chmod(f.c_str(), 01777);
       },
       "its mode is 1777"},
  };
  // Each case makes its own cache folder, so the earlier cases' links and files do not interfere;
  // the mode in the message is written in octal without a leading zero, e.g. 01777 as "1777".
  for (const Case& c : cases) {
    TempDir cache;
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    c.make(cache / "pelvar");
    EXPECT_EQ(AcquireError(), "The folder \"" + (cache / "pelvar") +
                                  "\" for the single-instance lock must be this user's own with mode 0700: " + c.reason)
        << c.description;
  }
}

TEST_F(LockFolderTest, FoldersOfOtherUsersAreNeverPrivateOnes) {
  // These folders belong to root, so ownership rejects them whatever their mode.
  for (const std::string folder : {"/", "/tmp", "/usr"}) {
    try {
      OpenPrivateFolder(folder, "the single-instance lock");
      ADD_FAILURE() << folder << " accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "The folder \"" + folder +
                                               "\" for the single-instance lock must be this user's own with mode "
                                               "0700: it belongs to another user");
    }
  }
  TempDir ours;
  // A fresh TempDir is this user's own with mode 0700 and is accepted.
  EXPECT_TRUE(OpenPrivateFolder(ours.path(), "the single-instance lock").valid()) << "a folder of ours with mode 0700";
}

TEST_F(LockFolderTest, OtherFailuresToTakeTheLockAreErrors) {
  // A cache folder that cannot hold the lock folder.
  {
    // With the cache folder at 0555 the pelvar folder cannot be created inside it.
    const FolderMode read_only(cache_.path(), 0555);
    EXPECT_EQ(AcquireError(),
              "Cannot create the folder \"" + LockFolder() + "\" for the single-instance lock: Permission denied");
  }
  // A runtime folder where no lock file can be made: one that is not 0700 is
  // refused before anything is tried in it.
  TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  {
    const FolderMode read_only(runtime.path(), 0500);
    EXPECT_EQ(AcquireError(), "The folder \"" + runtime.path() +
                                  "\" for the single-instance lock must be this user's own with mode 0700: its mode "
                                  "is 0500");
  }
  // After the mode is restored the runtime folder passes the check, and a folder already named
  // mirvoapp.lock makes the lock file's creation fail with "Is a directory".
  fs::create_directory(runtime / "mirvoapp.lock");
  EXPECT_EQ(AcquireError("mirvoapp"),
            "Cannot create the lock file \"" + (runtime / "mirvoapp.lock") + "\": Is a directory");
  ::setenv("XDG_RUNTIME_DIR", (runtime / "missing").c_str(), 1);
  // A runtime folder that does not exist is reported through the same message, with the system's
  // error text as its reason.
  EXPECT_EQ(AcquireError(), "The folder \"" + (runtime / "missing") +
                                "\" for the single-instance lock must be this user's own with mode 0700: No such "
                                "file or directory");
  ::unsetenv("XDG_RUNTIME_DIR");
}

// $XDG_RUNTIME_DIR may name any folder. One that others may write or enter,
// or that is not ours, would let them make our lock file first and hold it.
TEST_F(LockFolderTest, RuntimeFolderAnotherUserControlsIsRefusedWithAMessage) {
  struct Case {
    const char* description;
    // Each case builds its folder under a fresh parent and returns the path to put in
    // XDG_RUNTIME_DIR.
    std::function<std::string(const TempDir& parent)> make;  // returns the folder to name
    std::string reason;
  };
  // Builds a maker for a plain folder named runtime with the given mode.
  const auto with_mode = [](mode_t mode) {
    return [mode](const TempDir& parent) {
      const std::string folder = parent / "runtime";
      fs::create_directory(folder);
      ::chmod(folder.c_str(), mode);
      return folder;
    };
  };
  const std::vector<Case> cases = {
      {"a folder others may write", with_mode(0777), "its mode is 0777"},
      {"a shared folder like /tmp", with_mode(01777), "its mode is 1777"},
      {"a folder others may enter", with_mode(0755), "its mode is 0755"},
      {"a folder of root's", [](const TempDir&) { return std::string("/usr"); }, "it belongs to another user"},
      {"a link to a shared folder",
       [](const TempDir& parent) {
         fs::create_directory(parent / "shared");
         ::chmod((parent / "shared").c_str(), 01777);
         fs::create_symlink(parent / "shared", parent / "runtime");
         return parent / "runtime";
       },
       "it is a symbolic link"},
  };
  for (const Case& c : cases) {
    TempDir parent;
    const std::string folder = c.make(parent);
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    EXPECT_EQ(AcquireError(), "The folder \"" + folder +
                                  "\" for the single-instance lock must be this user's own with mode 0700: " + c.reason)
        << c.description;
    // The refusal must come before any lock file is made in the folder.
    EXPECT_FALSE(test::IsRegularFile(folder + "/mirvoconsole.lock")) << c.description << ": no lock file made there";
  }
  // A fresh TempDir, this user's own with mode 0700, lets the lock be taken.
  TempDir ours;
  ::setenv("XDG_RUNTIME_DIR", ours.path().c_str(), 1);
  EXPECT_EQ(AcquireError(), "no error (taken)") << "the desktop's kind: ours, mode 0700";
  ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace pelvar
