// The kept screen sharing permission: where it lives, its rights, and what a
// folder that is not private does to it.
#include "app/restore_token.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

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
  const char* name_;
  std::optional<std::string> old_;
};

mode_t ModeOf(const std::string& path) { return test::StatOf(path).st_mode & 07777; }

TEST(StateFolder, IsInXdgStateHomeElseInTheHomeFolder) {
  TempDir home;
  const ScopedVariable home_variable("HOME", home.path());
  struct Case {
    std::optional<std::string> state_home;
    std::string folder;
  };
  const Case cases[] = {
      {"/var/state-of/me", "/var/state-of/me/pelvar-screen-sharing"},
      {std::nullopt, home / ".local/state/pelvar-screen-sharing"},
      {"", home / ".local/state/pelvar-screen-sharing"},
      {"relative/state", home / ".local/state/pelvar-screen-sharing"},  // invalid, as the desktop holds
  };
  for (const Case& c : cases) {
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

  const ino_t first = test::StatOf(tokens.path()).st_ino;
  tokens.Write("9e2f-second");
  EXPECT_EQ(tokens.Read(), "9e2f-second");
  EXPECT_NE(test::StatOf(tokens.path()).st_ino, first) << "replaced whole, never rewritten in place";
  EXPECT_EQ(test::NamesIn(base / "state/pelvar-screen-sharing"), std::set<std::string>{"restore-token"});
}

TEST(RestoreTokenFile, AFileOthersMayReadIsMadePrivateAtTheNextWrite) {
  TempDir base;
  const std::string folder = base / "pelvar-screen-sharing";
  ::mkdir(folder.c_str(), 0700);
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
  EXPECT_EQ(test::ReadFile(folder + "/restore-token"), "planted\n");
}

}  // namespace
}  // namespace pelvar::app
