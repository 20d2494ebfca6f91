// What the app uses to watch its page server: whether a process listens on a
// port, and the sentence that tells how the page server ended.

#include "app/page_server_checks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

TEST(ProcessListensOnTest, FindsTheListeningSocketOfThatProcessOnly) {
  const int port = test::FreeTcpPort();
  EXPECT_FALSE(ProcessListensOn(::getpid(), static_cast<std::uint16_t>(port))) << "nothing listens yet";
  const UniqueFd holder = test::HoldPort(port);
  ASSERT_TRUE(holder);
  EXPECT_TRUE(ProcessListensOn(::getpid(), static_cast<std::uint16_t>(port)));
  EXPECT_FALSE(ProcessListensOn(::getpid(), static_cast<std::uint16_t>(test::FreeTcpPort()))) << "another port";
  const UniqueFd client = test::ConnectLoopback(port);
  ASSERT_TRUE(client);
  EXPECT_TRUE(ProcessListensOn(::getpid(), static_cast<std::uint16_t>(port))) << "a connection changes nothing";

  // Another process on the same network sees the listener but holds no socket of it.
  test::ChildProcess other({"/bin/sleep", "300"});
  EXPECT_FALSE(ProcessListensOn(other.pid(), static_cast<std::uint16_t>(port)));
  other.Signal(SIGKILL);
  ASSERT_TRUE(other.WaitForExit().has_value());
  EXPECT_FALSE(ProcessListensOn(other.pid(), static_cast<std::uint16_t>(port))) << "an ended process";
}

TEST(PageServerEndMessageTest, Table) {
  struct Case {
    ProcessEnd end;
    const char* output;
    const char* message;
  };
  const Case cases[] = {
      {{false, 0}, "Binding of socket failed: 8080\n", "The page server has ended: Binding of socket failed: 8080"},
      {{false, 217},
       "  Unable to open file \"/a/mirvo.ini\": Permission denied\r\n",
       "The page server has ended: Unable to open file \"/a/mirvo.ini\": Permission denied"},
      {{false, 0}, "first line\nsecond line\n", "The page server has ended: first line second line"},
      {{false, 3}, "", "The page server has ended with exit code 3."},
      {{false, 0},
       " \n",
       "The page server has ended without a message (exit code 0). It does so when another copy of it runs under "
       "this sign-in, or when a file of its web folder is missing."},
      {{true, SIGKILL}, "", "The page server was ended by signal 9 (Killed)."},
      {{true, SIGSEGV}, "", "The page server was ended by signal 11 (Segmentation fault)."},
      {{true, SIGABRT}, "assertion failed\n", "The page server was ended by signal 6 (Aborted): assertion failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageServerEndMessage(c.end, c.output), c.message) << c.output;
  }
}

}  // namespace
}  // namespace pelvar::app
