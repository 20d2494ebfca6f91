// The kept screen sharing permission: where it lives, its rights, and what a
// folder that is not private does to it.
#include "app/restore_token.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

using test::TempDir;

// Sets (or, with nothing, removes) an environment variable for the life of
// the object.
class ScopedVariable {
 public:
  // The old value is read before anything changes, so the destructor can put it back exactly,
  // including the case where the variable was unset.
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Masking with 07777 drops the file-type bits and keeps the permission and special bits, so
// results compare directly with 0700 or 0600.
mode_t ModeOf(const std::string& path) { return test::StatOf(path).st_mode & 07777; }

TEST(StateFolder, IsInXdgStateHomeElseInTheHomeFolder) {
  TempDir home;
  const ScopedVariable home_variable("HOME", home.path());
  struct Case {
    std::optional<std::string> state_home;
    std::string folder;
  };
  // An empty or relative XDG_STATE_HOME counts the same as an unset one, so all three fall back to
  // the home folder's .local/state.
  const Case cases[] = {
      {"/var/state-of/me", "/var/state-of/me/pelvar-screen-sharing"},
      {std::nullopt, home / ".local/state/pelvar-screen-sharing"},
      {"", home / ".local/state/pelvar-screen-sharing"},
      {"relative/state", home / ".local/state/pelvar-screen-sharing"},  // invalid, as the desktop holds
  };
  for (const Case& c : cases) {
    // Each case's value is undone at the end of its iteration, so the cases do not leak into each
    // other.
    const ScopedVariable state_home("XDG_STATE_HOME", c.state_home);
    EXPECT_EQ(StateFolder(), c.folder) << c.state_home.value_or("(unset)");
  }
}

TEST(RestoreTokenFile, WritesAPrivateFileInPrivateFoldersAndReplacesItWhole) {
  TempDir base;
  const test::ScopedUmask open_umask(0);  // nothing gets its privacy from the umask
  const RestoreTokenFile tokens(base / "state/pelvar-screen-sharing");
  EXPECT_EQ(tokens.Read(), "") << "none yet";
  tokens.Write("4b1c-first");
  EXPECT_EQ(tokens.Read(), "4b1c-first");
  EXPECT_EQ(ModeOf(base / "state"), 0700u) << "a missing XDG folder is made private";
  EXPECT_EQ(ModeOf(base / "state/pelvar-screen-sharing"), 0700u);
  EXPECT_EQ(ModeOf(tokens.path()), 0600u);
  EXPECT_EQ(test::ReadFile(tokens.path()), "4b1c-first\n");
  EXPECT_EQ(tokens.path(), base / "state/pelvar-screen-sharing/restore-token");

  // The inode tells whether the second Write made a new file and renamed it into place, rather
  // than overwriting the old one.
  const ino_t first = test::StatOf(tokens.path()).st_ino;
  tokens.Write("9e2f-second");
  EXPECT_EQ(tokens.Read(), "9e2f-second");
  EXPECT_NE(test::StatOf(tokens.path()).st_ino, first) << "replaced whole, never rewritten in place";
  // Only the token file remains, so no temporary file from the replacement is left behind.
  EXPECT_EQ(test::NamesIn(base / "state/pelvar-screen-sharing"), std::set<std::string>{"restore-token"});
}

TEST(RestoreTokenFile, AFileOthersMayReadIsMadePrivateAtTheNextWrite) {
  TempDir base;
  const std::string folder = base / "pelvar-screen-sharing";
  ::mkdir(folder.c_str(), 0700);
  // The folder is private but the file inside is readable by others; it is still read, and the
  // next Write tightens the file to 0600.
  test::WriteFile(folder + "/restore-token", "old\n");
  ::chmod((folder + "/restore-token").c_str(), 0644);
  const RestoreTokenFile tokens(folder);
  EXPECT_EQ(tokens.Read(), "old");
  tokens.Write("new");
  EXPECT_EQ(ModeOf(tokens.path()), 0600u);
}

TEST(RestoreTokenFile, AFolderThatIsNotPrivateIsNeitherReadNorWritten) {
  TempDir base;
  const std::string folder = base / "pelvar-screen-sharing";
  ::mkdir(folder.c_str(), 0700);
  test::WriteFile(folder + "/restore-token", "planted\n");
  ::chmod(folder.c_str(), 0755);
  const RestoreTokenFile tokens(folder);
  EXPECT_EQ(tokens.Read(), "") << "a token others could have put there is not taken";
  try {
    tokens.Write("new");
    ADD_FAILURE() << "written";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "The folder \"" + folder +
                                             "\" for the screen sharing permission must be this user's own with "
                                             "mode 0700: its mode is 0755");
  }
  // The refused Write leaves the planted file exactly as it was.
  EXPECT_EQ(test::ReadFile(folder + "/restore-token"), "planted\n");
}

// What may lie in the token's place: garbage, or something planted. None of
// it is taken as a token; nothing blocks or is read whole.
TEST(RestoreTokenFile, OnlyAPlainTokenOfThisUserIsTaken) {
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> make;
    std::string expected;
  };
  TempDir elsewhere;
  const std::string outside = elsewhere / "token-of-another-program";
  test::WriteFile(outside, "4b1c-outside\n");
  // Only the first two cases yield a token; the carriage return before the line end is dropped
  // like the line end itself.
  const Case cases[] = {
      {"a token", [](const std::string& f) { test::WriteFile(f, "4b1c-9e2f\n"); }, "4b1c-9e2f"},
      {"a token with a Windows line end", [](const std::string& f) { test::WriteFile(f, "4b1c-9e2f\r\n"); },
       "4b1c-9e2f"},
      {"bytes that are not UTF-8", [](const std::string& f) { test::WriteFile(f, "4b1c\xff\xfe-9e2f\n"); }, ""},
      {"UTF-8 that no desktop writes", [](const std::string& f) { test::WriteFile(f, "4b1c-\xc3\xa9\n"); }, ""},
      {"a NUL inside", [](const std::string& f) { test::WriteFile(f, std::string("4b1c\0-9e2f\n", 11)); }, ""},
      {"control codes", [](const std::string& f) { test::WriteFile(f, "4b1c\x1b[2J\n"); }, ""},
      {"only a line end", [](const std::string& f) { test::WriteFile(f, "\n"); }, ""},
      {"10 MB of letters", [](const std::string& f) { test::WriteFile(f, std::string(10 << 20, 'a')); }, ""},
      {"a pipe", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, ""},
      {"a folder", [](const std::string& f) { std::filesystem::create_directory(f); }, ""},
      {"a link to a file elsewhere", [&](const std::string& f) { std::filesystem::create_symlink(outside, f); }, ""},
  };
  // Each case gets a fresh private folder, so a pipe or folder left by one case cannot affect the
  // next.
  for (const Case& c : cases) {
    TempDir base;
    const std::string folder = base / "pelvar-screen-sharing";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const RestoreTokenFile tokens(folder);
    c.make(tokens.path());
    const std::string read = tokens.Read();
    // Only the size and the first 40 bytes are printed, so a failure of the 10 MB case still gives
    // a short message.
    EXPECT_TRUE(read == c.expected) << c.what << ": read " << read.size() << " bytes, \"" << read.substr(0, 40)
                                    << "\"";
  }
}

TEST(RestoreTokenFile, ATokenFileOfAnotherUserIsNotTaken) {
  // Giving a file to another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir base;
  const std::string folder = base / "pelvar-screen-sharing";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const RestoreTokenFile tokens(folder);
  test::WriteFile(tokens.path(), "4b1c-planted\n");
  ASSERT_EQ(::chown(tokens.path().c_str(), 65534, 65534), 0);  // nobody
  EXPECT_EQ(tokens.Read(), "");
}

// Another user plants a link where the folder belongs, leading to a folder
// with a token of their choice (here one of ours, so that only the link
// itself is foreign): neither read nor written through.
TEST(RestoreTokenFile, AFolderLinkPlantedInItsPlaceIsNeitherReadNorWritten) {
  TempDir base;
  const std::string real = base / "planted";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  test::WriteFile(real + "/restore-token", "4b1c-planted\n");
  const std::string folder = base / "pelvar-screen-sharing";
  std::filesystem::create_symlink(real, folder);
  // Without root the link belongs to this user, yet the same results are expected, so a link in
  // the folder's place is refused whoever owns it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);  // nobody's link
  }
  const RestoreTokenFile tokens(folder);
  EXPECT_EQ(tokens.Read(), "");
  EXPECT_THROW(tokens.Write("4b1c-new"), std::runtime_error);
  EXPECT_EQ(test::ReadFile(real + "/restore-token"), "4b1c-planted\n") << "nothing written through the link";
}

// The token goes into the private folder and nowhere else: a link in the
// file's place is taken away, not followed.
TEST(RestoreTokenFile, ALinkInTheFilesPlaceIsReplacedNotFollowed) {
  // The victim lies in a separate temporary folder, outside the token folder, so a followed link
  // would show up as a change to it.
  TempDir base, elsewhere;
  const std::string victim = elsewhere / "notes.txt";
  test::WriteFile(victim, "the user's notes\n");
  const std::string folder = base / "pelvar-screen-sharing";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const RestoreTokenFile tokens(folder);
  std::filesystem::create_symlink(victim, tokens.path());
  tokens.Write("4b1c-new");
  EXPECT_EQ(test::ReadFile(victim), "the user's notes\n") << "the file the link led to is untouched";
  EXPECT_TRUE(S_ISREG(test::StatOf(tokens.path()).st_mode)) << "a file of its own now";
  EXPECT_EQ(tokens.Read(), "4b1c-new");
  EXPECT_EQ(ModeOf(tokens.path()), 0600u);
}

TEST(RestoreTokenFile, ATokenThatIsNotPlainTextIsNotWritten) {
  TempDir base;
  const RestoreTokenFile tokens(base / "pelvar-screen-sharing");
  tokens.Write("4b1c-good");
  // The three bad tokens are a line break, bytes that are not UTF-8, and 2000 bytes; each throws
  // and leaves the kept token as it was.
  for (const std::string& bad : {std::string("4b1c\nsecond line"), std::string("\xff\xfe"), std::string(2000, 'a')}) {
    EXPECT_THROW(tokens.Write(bad), std::runtime_error) << bad.size() << " bytes";
    EXPECT_EQ(tokens.Read(), "4b1c-good") << "the kept token stays";
  }
}

TEST(RestoreTokenFile, ErrorsNameTheFileAsTheUserKnowsIt) {
  TempDir base;
  const std::string folder = base / "pelvar-screen-sharing";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const RestoreTokenFile tokens(folder);
  // A folder that has something inside it, sitting in the file's place, makes the Write fail.
  std::filesystem::create_directories(tokens.path() + "/inside");  // a folder in the file's place
  try {
    tokens.Write("4b1c-new");
    ADD_FAILURE() << "written";
  } catch (const std::runtime_error& error) {
    // The message must quote the token path as given; the check for "/proc/" rules out a
    // descriptor path standing in for it.
    EXPECT_NE(std::string(error.what()).find("\"" + tokens.path() + "\""), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("/proc/"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace pelvar::app
