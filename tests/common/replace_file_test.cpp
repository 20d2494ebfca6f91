/*
 * Tests ReplaceFile, which swaps a file's whole content for new bytes through a temporary file, so
 * that a failure or a crash leaves the old file as it was. The behaviours that do not depend on
 * the temporary run once per kind through the ReplaceFileKinds parameter. One kind is a nameless
 * temporary; the other is a hidden named one of the form .<name>.tmp-<16 hex digits>.
 * RemoveLeftoverTemporaries deletes such named files left by a crash, looking in the folder where
 * the target's link leads. Each check also counts the names left in the folder, so a stray
 * temporary shows up.
 */
#include "common/replace_file.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "tests/common/temporary_kinds.h"
#include "tests/support/test_support.h"

namespace pelvar {
namespace {

using test::NamesIn;
using test::ReadFile;
using test::StatOf;
using test::TempDir;
using test::WriteFile;

namespace fs = std::filesystem;
using detail::TemporaryFiles;

// Counts every entry of the folder, directories and links included, without descending into them,
// so a leftover of any kind raises the count.
std::size_t FilesIn(const std::string& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

// Covers a first create, an overwrite and an empty content; afterwards only memo.txt may remain,
// so no temporary was left.
TEST(ReplaceFile, CreatesAndReplacesWholeFilesLeavingNoTemporary) {
  TempDir dir;
  const std::string target = dir / "memo.txt";
  ReplaceFile(target, "first\r\n");
  EXPECT_EQ(ReadFile(target), "first\r\n");
  // kWritten is passed once to show the content comes out the same whatever the durability level.
  ReplaceFile(target, "x", Durability::kWritten);
  EXPECT_EQ(ReadFile(target), "x");
  ReplaceFile(target, "");
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_EQ(FilesIn(dir.path()), 1u);
}

TEST(ReplaceFile, NewFileHonoursTheUmaskLikeAPlainCreate) {
  TempDir dir;
  // With umask 022 a plain create of a 0666 file gives 0644, the mode the new file must get; the
  // old mask is restored before any assertion can end the test.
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
    // The message names the target rather than a temporary and carries the system reason for the
    // missing folder.
    EXPECT_EQ(std::string(error.what()), "Unable to create file \"" + target + "\": No such file or directory");
  }
  // Zero entries: not even the web folder was made.
  EXPECT_EQ(FilesIn(dir.path()), 0u);
}

TEST(ReplaceFile, FailedRenameLeavesTheOldTargetAndNoTemporary) {
  TempDir dir;
  // A folder in the target's place cannot be replaced by a file.
  std::filesystem::create_directory(dir / "mirvo.ini");
  WriteFile(dir / "mirvo.ini/inside", "kept");
  // Renaming a file over a non-empty directory fails only after the temporary was written; the
  // count of 1 below shows the temporary was removed and the folder kept.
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
  // A 4-byte limit makes the 30-byte new content fail part-way through its write.
  small.rlim_cur = 4;
  // With SIGXFSZ ignored, exceeding the limit fails the write call with EFBIG instead of killing
  // the test process.
  signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(ReplaceFile(target, "this is longer than four bytes"), std::runtime_error);
  // The limit is lifted before ReadFile, so the checks themselves run unrestricted.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  EXPECT_EQ(ReadFile(target), "old content");
  EXPECT_EQ(FilesIn(dir.path()), 1u);
}

// The behaviours that do not depend on which temporary file is used, run with
// the nameless one (the normal case) and the named one (file systems without O_TMPFILE).
class ReplaceFileKinds : public ::testing::TestWithParam<TemporaryFiles> {
 protected:
  // Calls the detail overload with full syncing and with the temporary kind given by the test
  // parameter.
  void Replace(const std::string& target, std::string_view content) {
    detail::ReplaceFile(target, content, Durability::kSynced, GetParam());
  }
};

// Runs every ReplaceFileKinds test once for each kind from test::TemporaryKinds, named by
// test::TemporaryKindName.
INSTANTIATE_TEST_SUITE_P(Temporaries, ReplaceFileKinds, test::TemporaryKinds(), test::TemporaryKindName);

TEST_P(ReplaceFileKinds, ReplacementKeepsTheModeBits) {
  const test::ScopedUmask umask(022);  // a plain create would make 0644
  // None of these modes equals the 0644 a fresh create would get under umask 022, so only copying
  // the old mode passes; 0200 and 0606 check unusual bit patterns too.
  for (const mode_t mode : {0600, 0640, 0664, 0700, 0200, 0606}) {
    TempDir dir;
    const std::string target = dir / "mirvo.ini";
    WriteFile(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    Replace(target, "new");
    EXPECT_EQ(StatOf(target).st_mode & 07777, mode) << std::oct << mode;
    ::chmod(target.c_str(), 0600);
    // The mode was set back to 0600 just before, because modes such as 0200 give the owner no read
    // permission and ReadFile could fail.
    EXPECT_EQ(ReadFile(target), "new");
    // Only the target remains: no temporary survives a successful replace.
    EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{"mirvo.ini"});
  }
}

// Each case builds its links, writes through memo.txt and checks that the content lands in the
// file the chain resolves to, while every link stays a link.
TEST_P(ReplaceFileKinds, SymbolicLinksAreWrittenThroughAndStay) {
  struct Case {
    const char* description;
    std::vector<std::pair<std::string, std::string>> links;  // name in the folder, where it leads
    std::string file;                                        // the file that the write must reach, in the folder
    bool file_exists;
  };
  // In the chain case memo.txt leads to real/step, whose target memo.txt is resolved from real,
  // giving real/memo.txt. In the next case ../other.txt, taken from real, gives other.txt in the
  // top folder. A dangling link must have its missing end created.
  const std::vector<Case> cases = {
      {"relative link into a subfolder", {{"memo.txt", "real/memo.txt"}}, "real/memo.txt", true},
      {"absolute link", {{"memo.txt", "{dir}/real/memo.txt"}}, "real/memo.txt", true},
      {"chain of two links", {{"memo.txt", "real/step"}, {"real/step", "memo.txt"}}, "real/memo.txt", true},
      {"relative link from its own folder",
       {{"memo.txt", "real/step"}, {"real/step", "../other.txt"}},
       "other.txt",
       true},
      {"dangling link makes its file", {{"memo.txt", "real/new.txt"}}, "real/new.txt", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directory(dir / "real");
    if (c.file_exists) WriteFile(dir / c.file, "old");
    for (const auto& [name, destination] : c.links) {
      std::string to = destination;
      // {dir} marks an absolute target; its five characters are replaced by the folder's path, so
      // {dir}/real/memo.txt becomes <dir>/real/memo.txt.
      if (to.starts_with("{dir}")) to = dir.path() + to.substr(5);
      fs::create_symlink(to, dir / name);
    }
    Replace(dir / "memo.txt", "new\r\n");
    EXPECT_EQ(ReadFile(dir / c.file), "new\r\n") << c.description;
    for (const auto& [name, destination] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir / name)) << c.description << ": " << name << " stays a link";
    }
    // A temporary would sit next to the resolved file, so both folders are searched for the .tmp-
    // marker.
    for (const std::string& folder : {dir.path(), dir / "real"}) {
      for (const std::string& name : NamesIn(folder)) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << c.description << ": leftover " << name;
      }
    }
  }
}

// Two links pointing at each other never resolve; the create must fail with the loop reason, and
// neither link may be replaced.
TEST_P(ReplaceFileKinds, LinkLoopIsReportedAndChangesNothing) {
  TempDir dir;
  fs::create_symlink("b", dir / "mirvo.ini");
  fs::create_symlink("mirvo.ini", dir / "b");
  try {
    Replace(dir / "mirvo.ini", "new");
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Unable to create file \"" + (dir / "mirvo.ini") + "\": Too many levels of symbolic links");
  }
  EXPECT_TRUE(fs::is_symlink(dir / "mirvo.ini"));
  // Only the two links remain, so no temporary was left.
  EXPECT_EQ(NamesIn(dir.path()), (std::set<std::string>{"b", "mirvo.ini"}));
}

// A crash while the content is written: the process is killed by the file
// size limit (SIGXFSZ) in the middle of its write.
void CrashWhileWriting(const std::string& target, TemporaryFiles kind) {
  // A zero core limit keeps the killed child from writing a core dump into the working folder.
  struct rlimit no_core {};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct rlimit small {};
  // Soft and hard limits of 4 make the 30-byte write exceed the limit.
  small.rlim_cur = small.rlim_max = 4;
  ::signal(SIGXFSZ, SIG_DFL);
  ::setrlimit(RLIMIT_FSIZE, &small);
  // With SIGXFSZ at its default action the oversized write kills the process. _Exit(0) is reached
  // only if the replace finished, and EXPECT_EXIT then reports that as a failure.
  detail::ReplaceFile(target, "this is longer than four bytes", Durability::kSynced, kind);
  std::_Exit(0);
}

TEST(ReplaceFile, CrashWhileWritingLeavesTheOldFileAndNoNameOrALeftoverRemovedLater) {
  // fast forks the child at this point, so it works in the parent's dir. Under threadsafe the
  // child would rerun the test and make a TempDir of its own.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's folder
  for (const TemporaryFiles kind : {TemporaryFiles::kNamelessFirst, TemporaryFiles::kNamedOnly}) {
    TempDir dir;
    const std::string target = dir / "memo.txt";
    WriteFile(target, "old content");
    EXPECT_EXIT(CrashWhileWriting(target, kind), ::testing::KilledBySignal(SIGXFSZ), "");
    EXPECT_EQ(ReadFile(target), "old content");
    // The nameless temporary is gone with the killed process; the named one stays until
    // RemoveLeftoverTemporaries deletes it and reports a count of 1.
    if (kind == TemporaryFiles::kNamelessFirst) {
      EXPECT_EQ(FilesIn(dir.path()), 1u) << "the unfinished file had no name";
    } else {
      ASSERT_EQ(FilesIn(dir.path()), 2u) << "the named kind leaves its file behind";
      EXPECT_EQ(RemoveLeftoverTemporaries(target), 1u);
    }
    EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{"memo.txt"});
  }
}

// Only regular files in the target's own folder count as leftovers, and only when named as a dot,
// the target's name, .tmp- and exactly 16 lower-case hex digits.
TEST(ReplaceFile, RemovesOnlyItsOwnLeftoversOfThatTarget) {
  TempDir dir;
  fs::create_directory(dir / "web");
  const std::string target = dir / "web/memo.txt";
  WriteFile(target, "kept");
  // Both names fit the pattern, so the expected count is 2.
  const std::set<std::string> ours = {".memo.txt.tmp-0123456789abcdef", ".memo.txt.tmp-ffffffffffffffff"};
  const std::set<std::string> others = {
      ".memo.txt.tmp-0123",                 // not our tail
      ".memo.txt.tmp-0123456789ABCDEF",     // nor this
      ".memo.txt.tmp-0123456789abcdef0",    // nor this
      "memo.txt.tmp-0123456789abcdef",      // not hidden
      ".desktop.jpg.tmp-0123456789abcdef",  // another target's
      ".memo.txt.tmp-aaaaaaaaaaaaaaaa",     // a folder, made below
      ".memo.txt.tmp-bbbbbbbbbbbbbbbb",     // a link, made below
  };
  for (const std::string& name : ours) WriteFile(dir / "web/" + name, "partial");
  for (const std::string& name : others) {
    // The aaaa and bbbb names fit the pattern, but they are made a folder and a link, which must
    // not be removed.
    if (name.ends_with("aaaa")) {
      fs::create_directory(dir / "web/" + name);
    } else if (name.ends_with("bbbb")) {
      fs::create_symlink("memo.txt", dir / "web/" + name);
    } else {
      WriteFile(dir / "web/" + name, "not ours");
    }
  }
  // Same pattern, but in the parent folder rather than the target's, so it must survive.
  WriteFile(dir / ".memo.txt.tmp-0123456789abcdef", "another folder's");

  EXPECT_EQ(RemoveLeftoverTemporaries(target), ours.size());
  std::set<std::string> expected = others;
  expected.insert("memo.txt");
  EXPECT_EQ(NamesIn(dir / "web"), expected);
  EXPECT_TRUE(test::IsRegularFile(dir / ".memo.txt.tmp-0123456789abcdef"));
  // A target in a missing folder gives 0 rather than an exception.
  EXPECT_EQ(RemoveLeftoverTemporaries(dir / "missing/memo.txt"), 0u);
}

// The target links to real/settings.ini, so the leftover is named after settings.ini and sought in
// real, not after mirvo.ini in the top folder.
TEST(ReplaceFile, LeftoversAreLookedForWhereTheLinkLeads) {
  TempDir dir;
  fs::create_directory(dir / "real");
  WriteFile(dir / "real/settings.ini", "kept");
  fs::create_symlink("real/settings.ini", dir / "mirvo.ini");
  WriteFile(dir / "real/.settings.ini.tmp-00000000000000aa", "partial");
  EXPECT_EQ(RemoveLeftoverTemporaries(dir / "mirvo.ini"), 1u);
  EXPECT_EQ(NamesIn(dir / "real"), std::set<std::string>{"settings.ini"});
}

// Owners: only a privileged process can give a file to another user.
std::optional<passwd> OtherUser() {
  // nobody serves as the other user. When there is no such user, or the test already runs as
  // nobody, there is no second user and the callers' assert fails.
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == ::geteuid()) return std::nullopt;
  return *nobody;
}

TEST(ReplaceFile, ReplacementKeepsTheOwnerWhereItMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting another user as owner needs root";
  const auto other = OtherUser();
  ASSERT_TRUE(other);
  // Both kinds are run by hand because this test is not parametrised.
  for (const TemporaryFiles kind : {TemporaryFiles::kNamelessFirst, TemporaryFiles::kNamedOnly}) {
    TempDir dir;
    const std::string target = dir / "mirvo.ini";
    WriteFile(target, "old");
    ASSERT_EQ(::chown(target.c_str(), other->pw_uid, other->pw_gid), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    detail::ReplaceFile(target, "new", Durability::kSynced, kind);
    const struct stat info = StatOf(target);
    // Owner, group and mode 0640 must all match the old file after the swap.
    EXPECT_EQ(info.st_uid, other->pw_uid);
    EXPECT_EQ(info.st_gid, other->pw_gid);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(target), "new");
  }
}

// For a while, the effective ids of another user (as a process of that user would act).
class ActAs {
 public:
  // The group is switched first: once seteuid gives up root, the process may no longer change its
  // effective group.
  explicit ActAs(const passwd& user) { ok_ = ::setegid(user.pw_gid) == 0 && ::seteuid(user.pw_uid) == 0; }
  ~ActAs() {
    // The order is reversed on the way back, since the effective uid must be root again before
    // setegid(0) is allowed. The results are dropped because a destructor cannot report them.
    [[maybe_unused]] const int uid_back = ::seteuid(0);
    [[maybe_unused]] const int gid_back = ::setegid(0);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST(ReplaceFile, AnOwnerThatCannotBeKeptDoesNotStopTheWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user in a folder of ours needs root to make";
  const auto other = OtherUser();
  ASSERT_TRUE(other);
  TempDir dir;
  // The folder belongs to the other user and the file to root with mode 0666. The other user may
  // write the content but cannot hand the replacement back to root.
  ASSERT_EQ(::chown(dir.path().c_str(), other->pw_uid, other->pw_gid), 0);
  const std::string target = dir / "memo.txt";
  WriteFile(target, "old");  // root's, writable by everybody
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  {
    // Scoped so the ids return to root before the checks below.
    const ActAs as(*other);
    ASSERT_TRUE(as.ok());
    ReplaceFile(target, "new");
  }
  const struct stat info = StatOf(target);
  EXPECT_EQ(info.st_uid, other->pw_uid) << "the writer's now: the old owner could not be set";
  // The mode 0666 is still copied even though the owner could not be.
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  EXPECT_EQ(ReadFile(target), "new");
}

}  // namespace
}  // namespace pelvar
