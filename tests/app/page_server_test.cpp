// The page server process as the sharing session launches and watches it:
// with the real page server, and with small scripts that stand in for one
// that ends, never listens, cannot be started or will not end.

#include "app/page_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTest>
#include <cerrno>
#include <filesystem>

#include "app/kill_task.h"
#include "app/qt/qt_event_loop.h"
#include "tests/app/qt_screen.h"
#include "tests/package/process_scan.h"
#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::QtWaitUntil;

class PageServerTest : public ::testing::Test {
 protected:
  PageServerTest() { test::TestDisplay(); }

  // An executable shell script in the test's folder.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = scripts_ / name;
    test::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::uint16_t Port() const { return static_cast<std::uint16_t>(folder_.port()); }

  // A page server on the Qt loop whose failures this test keeps in `failed_`.
  std::unique_ptr<PageServer> Server(const std::string& executable,
                                     std::chrono::milliseconds listen_deadline = PageServer::kListenDeadline) {
    failed_.clear();
    return std::make_unique<PageServer>(
        loop_, executable, [this](const std::string& why) { failed_.push_back(why); }, listen_deadline);
  }

  test::AppFolder folder_{{"mirvoconsole"}};
  test::TempDir scripts_;
  QObject context_;
  QtEventLoop loop_{&context_};
  std::vector<std::string> failed_;
};

TEST_F(PageServerTest, TheRealServerIsSeenListeningAndEndsQuietly) {
  folder_.WriteSettings();
  const auto owned = Server(folder_ / "mirvoconsole");
  PageServer& server = *owned;
  server.Launch(Port());
  EXPECT_TRUE(server.running());
  ASSERT_TRUE(QtWaitUntil([&] { return server.listening(); }));
  EXPECT_TRUE(test::PortAnswers(folder_.port()));
  const auto pid = static_cast<pid_t>(server.pid());
  EXPECT_EQ(::getsid(pid), pid) << "a session of its own: a terminal's Ctrl+C does not reach it";
  server.End();
  EXPECT_FALSE(server.running());
  EXPECT_TRUE(test::ProcessesOfExecutable(folder_ / "mirvoconsole").empty()) << "gone when End returns";
  EXPECT_TRUE(QtWaitUntil([&] { return !test::PortAnswers(folder_.port()); }));
  EXPECT_TRUE(failed_.empty());
}

TEST_F(PageServerTest, FailuresAreReportedOnceWithTheirReason) {
  struct Case {
    const char* what;
    std::string executable;
    std::string why;
    // A short one only where the script never listens: elsewhere a busy
    // machine may take a while to run the script to its end.
    std::chrono::milliseconds listen_deadline = PageServer::kListenDeadline;
  };
  const Case cases[] = {
      {"ends with a message", Script("says", "echo 'Binding of socket failed: 1234' >&2; exit 0"),
       "The page server has ended: Binding of socket failed: 1234"},
      {"ends with an exit code", Script("fails", "exit 4"), "The page server has ended with exit code 4."},
      {"dies", Script("dies", "kill -KILL $$"), "The page server was ended by signal 9 (Killed)."},
      {"never listens", Script("waits", "exec sleep 300"),
       "The page server does not listen on port " + std::to_string(Port()) + ".", 1s},
      {"is not there", scripts_ / "missing", "The page server could not be started: execvp: No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto owned = Server(c.executable, c.listen_deadline);
    PageServer& server = *owned;
    server.Launch(Port());
    ASSERT_TRUE(QtWaitUntil([&] { return !failed_.empty(); })) << c.what;
    EXPECT_EQ(failed_.at(0), c.why) << c.what;
    EXPECT_FALSE(server.running()) << c.what;
    EXPECT_TRUE(test::ProcessesOfExecutable(c.executable).empty()) << c.what;
    QTest::qWait(0);
    EXPECT_EQ(failed_.size(), 1u) << c.what;
  }
}

// Another program holds the IPv6 side of the port before the page server,
// which listens on IPv4: viewers who reach this computer by IPv6 would get
// that program. The page server does not serve beside it, and the presenter
// is told. (A page server that listens on both sides cannot bind there at
// all, which ends it with its own message: either way nobody is misled.)
TEST_F(PageServerTest, AnotherListenerOnThePortIsReported) {
  UniqueFd other(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(Port());
  address.sin6_addr = in6addr_any;
  if (!other || ::setsockopt(other.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
      ::bind(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(other.get(), 5) != 0) {
    GTEST_SKIP() << "no IPv6 on this machine";
  }
  folder_.WriteSettings();
  const auto owned = Server(folder_ / "mirvoconsole");
  PageServer& server = *owned;
  server.Launch(Port());
  ASSERT_TRUE(QtWaitUntil([&] { return !failed_.empty(); }));
  const std::string why = failed_.at(0);
  EXPECT_TRUE(why == "Another program listens on port " + std::to_string(Port()) +
                         " too, so viewers could reach it instead of the page server. Choose another port, or end "
                         "that program." ||
              why.starts_with("The page server has ended: Binding of socket failed"))
      << why;
  EXPECT_FALSE(server.running());
  EXPECT_TRUE(test::ProcessesOfExecutable(folder_ / "mirvoconsole").empty()) << "no page server beside it";
}

// A page server that does not end on SIGTERM is killed after the grace.
TEST_F(PageServerTest, EndKillsAServerThatIgnoresTheRequest) {
  const std::string stubborn = Script("stubborn", "trap '' TERM; exec sleep 300");
  const auto owned = Server(stubborn);
  PageServer& server = *owned;
  server.Launch(Port());
  ASSERT_TRUE(QtWaitUntil([&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(server.pid()) + "/exe", error).filename() == "sleep";
  }));
  const auto pid = static_cast<pid_t>(server.pid());
  const auto start = std::chrono::steady_clock::now();
  server.End();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kKillTaskGrace) << "it had its grace";
  EXPECT_EQ(::kill(pid, 0), -1) << "gone, and collected";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(failed_.empty());
}

}  // namespace
}  // namespace pelvar::app
