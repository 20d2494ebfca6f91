// What the app uses to watch its page server on Linux: whether a process
// listens on a port (the sentence that tells how it ended is in
// page_server_end_message_test.cpp).

#include "app/page_server_checks.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

// A socket listening on [::]:port for IPv6 alone, as a program that takes
// the side of a port that an IPv4 server leaves free; empty without IPv6.
UniqueFd HoldIpv6Side(int port) {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  address.sin6_addr = in6addr_any;
  if (!fd || ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 5) != 0) {
    return {};
  }
  return fd;
}

TEST(OthersListenOnTest, SeesAListenerOnTheSamePortThatTheProcessDoesNotHold) {
  const int port = test::FreeTcpPort();
  const auto port16 = static_cast<std::uint16_t>(port);
  const UniqueFd ours = test::HoldPort(port);
  ASSERT_TRUE(ours);
  EXPECT_FALSE(OthersListenOn(::getpid(), port16)) << "only ours";

  // Another process takes the IPv6 side of the port, and waits until told to end.
  int ready[2], end[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(end), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(ready[0]);
    ::close(end[1]);
    const UniqueFd side = HoldIpv6Side(port);
    const char held = side ? 'y' : 'n';
    (void)!::write(ready[1], &held, 1);
    char byte;
    (void)!::read(end[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(end[0]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  if (held == 'y') {
    EXPECT_TRUE(OthersListenOn(::getpid(), port16)) << "another process on the IPv6 side";
    EXPECT_TRUE(ProcessListensOn(::getpid(), port16)) << "ours still counts as ours";
    EXPECT_FALSE(OthersListenOn(::getpid(), static_cast<std::uint16_t>(test::FreeTcpPort()))) << "another port";
  }
  ::close(end[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  if (held != 'y') GTEST_SKIP() << "no IPv6 on this machine";
  EXPECT_FALSE(OthersListenOn(::getpid(), port16)) << "the other one ended";
}

}  // namespace
}  // namespace pelvar::app
