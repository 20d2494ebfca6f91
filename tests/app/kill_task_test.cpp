// KillTask on Linux against running copies of a dummy executable in a
// temporary folder (the name match alone is in exe_name_matches_test.cpp).

#include "app/kill_task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>

#include "common/app_dir.h"
#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using namespace std::chrono_literals;

constexpr int kEndedBySigterm = 128 + SIGTERM;

class KillTaskTest : public ::testing::Test {
 protected:
  // A copy of sleep(1) under `name` in the temporary folder; the name carries
  // a random tail, so no other process on the machine can share it.
  std::string Dummy(const std::string& name) {
    const std::string path = dir_ / (name + tail_);
    if (!fs::exists(path)) fs::copy_file("/bin/sleep", path);
    return path;
  }
  std::unique_ptr<ChildProcess> Run(const std::string& path) {
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{path, "300"});
    // The process shows its executable once exec is through.
    EXPECT_TRUE(
        test::WaitUntil([&] { return fs::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe") == path; }));
    return child;
  }
  static bool EndsBySigterm(ChildProcess& child) { return child.WaitForExit() == kEndedBySigterm; }
  // Meant after a later KillTask has ended a witness: a signal from the
  // earlier call would have been sent before the witness's.
  static bool StillRuns(ChildProcess& child) { return child.Running(); }

  test::TempDir dir_;
  const std::string tail_ = "-" + std::to_string(std::random_device{}() % 1000000);
};

TEST_F(KillTaskTest, EndsEveryCopyAndNothingElse) {
  const std::string dummy = Dummy("pelvar-dummy");
  auto first = Run(dummy);
  auto second = Run(dummy);
  auto other = Run(Dummy("pelvar-dummy-other"));
  KillTask("pelvar-dummy" + tail_);
  EXPECT_TRUE(EndsBySigterm(*first));
  EXPECT_TRUE(EndsBySigterm(*second));
  EXPECT_TRUE(StillRuns(*other));
}

TEST_F(KillTaskTest, NameMatchTable) {
  struct Case {
    std::string what;
    std::string exe_name;
    bool ends;
  };
  const std::string name = "pelvar-dummy-with-a-name-longer-than-fifteen";
  const Case cases[] = {
      {"file name", name + tail_, true},
      {"other letter case", "PELVAR-Dummy-With-A-Name-Longer-Than-Fifteen" + tail_, true},
      {"whole path", dir_ / (name + tail_), true},
      {"whole path in other case", dir_ / ("PELVAR-DUMMY-WITH-A-NAME-LONGER-THAN-FIFTEEN" + tail_), true},
      {"other folder", "/elsewhere/" + name + tail_, false},
      {"prefix of the name", name, false},
      {"first fifteen characters", (name + tail_).substr(0, 15), false},
  };
  for (const auto& c : cases) {
    auto child = Run(Dummy(name));
    auto witness = Run(Dummy("pelvar-dummy-witness"));
    KillTask(c.exe_name);
    KillTask("pelvar-dummy-witness" + tail_);
    // The witness was signalled after the case's own call: once it has ended,
    // a signal of the first call has been delivered too.
    ASSERT_TRUE(EndsBySigterm(*witness)) << c.what;
    if (c.ends) {
      EXPECT_TRUE(EndsBySigterm(*child)) << c.what;
    } else {
      EXPECT_TRUE(StillRuns(*child)) << c.what;
    }
  }
}

TEST_F(KillTaskTest, ReplacedExecutableIsStillFound) {
  const std::string dummy = Dummy("pelvar-dummy");
  auto child = Run(dummy);
  fs::remove(dummy);
  KillTask("pelvar-dummy" + tail_);
  EXPECT_TRUE(EndsBySigterm(*child));
}

// The processes it ended are gone once KillTask returns, so what they held
// (the page server's port and lock) is free for a new copy.
TEST_F(KillTaskTest, ReturnsOnlyOnceTheEndedProcessesAreGone) {
  // A shell that takes a moment to end on SIGTERM and ends with 3, under the
  // same file name as a copy of sleep in another folder.
  fs::create_directory(dir_ / "shell");
  const std::string shell = dir_ / ("shell/pelvar-dummy-slow" + tail_);
  fs::copy_file("/bin/sh", shell);
  const std::string ready = dir_ / "trap-set";
  ChildProcess slow({shell, "-c", "trap 'sleep 0.5; exit 3' TERM; : > '" + ready + "'; while :; do sleep 0.05; done"});
  ASSERT_TRUE(test::WaitUntil([&] { return fs::exists(ready); })) << "the trap is set";
  auto quick = Run(Dummy("pelvar-dummy-slow"));  // same name: both are ended, and waited for
  KillTask("pelvar-dummy-slow" + tail_);
  EXPECT_FALSE(slow.Running()) << "gone when KillTask returns";
  // By its own hand; a machine too busy to run half a second of shell within
  // the grace has it killed, which still leaves it gone on return.
  const std::optional<int> slow_end = slow.WaitForExit(0ms);
  EXPECT_TRUE(slow_end == 3 || slow_end == 128 + SIGKILL) << "ended with " << slow_end.value_or(-1);
  EXPECT_FALSE(quick->Running());
  EXPECT_EQ(quick->WaitForExit(0ms), kEndedBySigterm);
}

// A process that does not end on SIGTERM (here: stopped, so the signal waits)
// gets SIGKILL after the grace.
TEST_F(KillTaskTest, AProcessThatOutlastsTheGraceIsKilled) {
  auto stopped = Run(Dummy("pelvar-dummy-stopped"));
  ASSERT_EQ(::kill(stopped->pid(), SIGSTOP), 0);
  // A SIGTERM that came before the stop took hold would end it at once.
  ASSERT_TRUE(test::WaitUntil([&] {
    const std::string stat = test::ReadFile("/proc/" + std::to_string(stopped->pid()) + "/stat");
    return stat.substr(stat.rfind(')') + 2, 1) == "T";
  }));
  const auto start = std::chrono::steady_clock::now();
  KillTask("pelvar-dummy-stopped" + tail_);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kKillTaskGrace) << "it had its grace";
  EXPECT_FALSE(stopped->Running());
  EXPECT_EQ(stopped->WaitForExit(0ms), 128 + SIGKILL);
}

TEST_F(KillTaskTest, NeverTheCallingProcess) {
  const std::string own_path = fs::read_symlink("/proc/self/exe");
  // With SIGTERM at its default, a signal to this process would end the test.
  KillTask(own_path);
  KillTask(own_path.substr(FolderOf(own_path).size()));
  SUCCEED() << "still running";
}

TEST_F(KillTaskTest, OnlyProcessesOfThisUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::string dummy = Dummy("pelvar-dummy");
  fs::permissions(dir_.path(), fs::perms::all);  // let "nobody" reach the executable
  const pid_t other_user = ::fork();
  ASSERT_GE(other_user, 0);
  if (other_user == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    ::execl(dummy.c_str(), dummy.c_str(), "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(test::WaitUntil([&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(other_user) + "/exe", error) == dummy;
  }));
  auto own = Run(dummy);
  KillTask("pelvar-dummy" + tail_);
  // The walk goes in process-number order, so the older copy would have been
  // signalled before our own, which has ended by now.
  EXPECT_TRUE(EndsBySigterm(*own));
  int status = 0;
  EXPECT_EQ(::waitpid(other_user, &status, WNOHANG), 0) << "the other user's copy must still run";
  ::kill(other_user, SIGKILL);
  ::waitpid(other_user, &status, 0);
}

}  // namespace
}  // namespace pelvar::app
