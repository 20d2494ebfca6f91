#include "tests/support/ordinary_user.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pelvar::test {

namespace {

namespace fs = std::filesystem;

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

bool FindUser(const std::string& name, User& user) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  user = {name, found->pw_uid, found->pw_gid};
  return true;
}

// The built app folder as the user sees it: hard links to the files that
// everybody may read (no copying), copies of the others; new folders and
// copies belong to the user. Hard-linked files are left as they are: they are
// the build's own files.
void StageDist(const fs::path& from, const fs::path& to, const User& user) {
  fs::create_directory(to);
  ::lchown(to.c_str(), user.uid, user.gid);
  if (!fs::is_directory(from)) return;
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_symlink()) {
      fs::copy_symlink(entry.path(), target);
    } else if (entry.is_directory()) {
      fs::create_directory(target, entry.path());
      ::lchown(target.c_str(), user.uid, user.gid);
    } else {
      std::error_code error;
      const bool readable = (entry.status().permissions() & fs::perms::others_read) != fs::perms::none;
      if (!readable || (fs::create_hard_link(entry.path(), target, error), error)) {
        fs::copy_file(entry.path(), target);
        ::lchown(target.c_str(), user.uid, user.gid);
      }
    }
  }
}

// In the child: becomes `user` for good. Failure ends the child.
void BecomeUser(const User& user, pid_t parent) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
    std::fprintf(stderr, "Cannot become the user \"%s\": %s\n", user.name.c_str(), std::strerror(errno));
    ::_exit(1);
  }
  // Changing ids makes a process undumpable, which closes its own /proc
  // entries (/proc/self/fd, /proc/self/exe) to it; open them again.
  ::prctl(PR_SET_DUMPABLE, 1);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::fprintf(stderr, "The tests as an ordinary user ended by signal %d\n", WTERMSIG(status));
  return 128 + WTERMSIG(status);
}

}  // namespace

int RunAsOrdinaryUser(const std::function<int()>& body) {
  if (::geteuid() != 0) return body();

  const char* chosen = std::getenv("PELVAR_TEST_USER");
  User user;
  if (!FindUser(chosen != nullptr && *chosen != '\0' ? chosen : "nobody", user) || user.uid == 0) {
    std::fprintf(stderr, "No ordinary user to run these tests as: set PELVAR_TEST_USER to one\n");
    return 1;
  }
  // Under /tmp: root's own $TMPDIR may be closed to the user.
  std::string private_dir = "/tmp/pelvar-user-XXXXXX";
  if (::mkdtemp(private_dir.data()) == nullptr) {
    std::fprintf(stderr, "Cannot make a folder for the tests: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string tmp = private_dir + "/tmp", home = private_dir + "/home", dist = private_dir + "/dist";
  try {
    for (const std::string& folder : {tmp, home}) fs::create_directory(folder);
    for (const std::string& folder : {private_dir, tmp, home}) ::lchown(folder.c_str(), user.uid, user.gid);
    StageDist(DistDir(), dist, user);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Cannot prepare the folder of the user \"%s\": %s\n", user.name.c_str(), error.what());
    std::error_code ignored;
    fs::remove_all(private_dir, ignored);
    return 1;
  }

  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", user.name.c_str(), 1);
    ::setenv("LOGNAME", user.name.c_str(), 1);
    ::setenv("PELVAR_TEST_DIST_DIR", dist.c_str(), 1);
    for (const char* name :
         {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      ::unsetenv(name);
    }
    BecomeUser(user, parent);
    if (::access(".", X_OK) != 0 && ::chdir(tmp.c_str()) != 0) ::_exit(1);
    return body();
  }
  int exit_code = 1;
  if (child < 0) {
    std::fprintf(stderr, "Cannot start the tests as the user \"%s\": %s\n", user.name.c_str(), std::strerror(errno));
  } else {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code = ExitCodeOf(status);
  }
  std::error_code ignored;
  fs::remove_all(private_dir, ignored);
  return exit_code;
}

}  // namespace pelvar::test
