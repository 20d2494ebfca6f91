/*
 * Exercises ConnectionThreads, which takes a listening socket, a work function that gets each
 * accepted connection, a fatal-error callback, a RequestLog and Options, and starts accepting on
 * Start(). Tests watch threads_started() and threads_waiting() through test::WaitUntil while
 * clients connect to a loopback listener whose accept() wait is bounded. Rendezvous and condition
 * variables keep connections busy so that the tests can count how many threads serve and how many
 * wait. ConnectFrom and ClosedByServer check the per-address share: connections from other
 * loopback addresses, and whether the server closed them.
 */
#include "server/connection_threads.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pelvar::server {
namespace {

using namespace std::chrono_literals;

// Discards every entry, for tests that do not look at request errors.
class NoLog final : public RequestLog {
 public:
  void RequestError(std::string_view, std::string_view) noexcept override {}
};

// A listening socket on loopback whose accept() times out after `quiet`.
UniqueFd LoopbackListener(std::chrono::milliseconds quiet, int* port) {
  // address{} leaves sin_port at 0, so bind lets the kernel choose a free port. getsockname then
  // reads that port back.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // SO_RCVTIMEO on a listening socket bounds how long accept() waits.
  // FewThreadsWaitAndTheyEndWhenAllIsQuiet uses this with 1 s.
  timeval timeout{static_cast<time_t>(quiet.count() / 1000), static_cast<suseconds_t>(quiet.count() % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 5), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

UniqueFd Connect(int port) {
  UniqueFd fd = test::ConnectLoopback(port);
  EXPECT_TRUE(fd.valid());
  return fd;
}

// Work that holds each connection until `expected` connections are being
// served at the same time (or a generous deadline passes).
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  // Each arrival notifies, so the last one wakes all the earlier waiters.
  void Meet() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_here_.notify_all();
    // After 30 s the wait gives up and records missed_. done_ still grows, so tests waiting on
    // done() finish.
    if (!all_here_.wait_for(lock, 30s, [this] { return arrived_ >= expected_; })) missed_ = true;
    ++done_;
  }
  bool missed() const {
    std::lock_guard lock(mutex_);
    return missed_;
  }
  int done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  const int expected_;
  mutable std::mutex mutex_;
  std::condition_variable all_here_;
  int arrived_ = 0;
  int done_ = 0;
  bool missed_ = false;
};

// With these options, one served connection leaves two threads waiting and two started in total,
// as FinishedThreadsTakeTheNextConnections checks.
constexpr ConnectionThreads::Options kOptions{.stack_bytes = 1024 * 1024, .min_waiting = 1, .max_waiting = 2};

// A fatal report becomes a test failure instead of ending the process.
void NotFatal(const std::string& message) { ADD_FAILURE() << "fatal: " << message; }

TEST(ConnectionThreadsTest, EveryConnectionHasAThreadOfItsOwn) {
  NoLog log;
  int port = 0;
  const UniqueFd listener = LoopbackListener(60s, &port);
  Rendezvous rendezvous(20);
  std::vector<UniqueFd> clients;
  {
    ConnectionThreads threads(
        listener.get(), [&](UniqueFd) { rendezvous.Meet(); }, NotFatal, log, kOptions);
    threads.Start();
    for (int i = 0; i < 20; ++i) clients.push_back(Connect(port));
    ASSERT_TRUE(test::WaitUntil([&] { return rendezvous.done() == 20; }));
    // 20 connections held together need 20 serving threads, plus at least one waiting for the
    // next.
    EXPECT_GE(threads.threads_started(), 21u) << "20 serving and one waiting for the next";
  }
  EXPECT_FALSE(rendezvous.missed()) << "all 20 connections were served at the same time";
}

TEST(ConnectionThreadsTest, FinishedThreadsTakeTheNextConnections) {
  NoLog log;
  int port = 0;
  const UniqueFd listener = LoopbackListener(60s, &port);
  std::atomic<int> served = 0;
  ConnectionThreads threads(
      listener.get(), [&](UniqueFd) { ++served; }, NotFatal, log, kOptions);
  threads.Start();
  for (int i = 1; i <= 10; ++i) {
    // Each client is closed at the end of its loop pass, before the next one connects.
    const UniqueFd client = Connect(port);
    // The next connection comes once both threads wait again.
    ASSERT_TRUE(test::WaitUntil([&] { return served == i && threads.threads_waiting() == 2; }));
  }
  // Ten connections, one after another, never needed more than the two threads.
  EXPECT_EQ(threads.threads_started(), 2u);
}

TEST(ConnectionThreadsTest, AFewThreadsAreKeptWaiting) {
  NoLog log;
  int port = 0;
  const UniqueFd listener = LoopbackListener(60s, &port);
  // Each connection is held until the test lets them all go.
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> busy = 0;
  ConnectionThreads::Options options = kOptions;
  // Three idle threads are wanted. With three busy, three more must start, six in all.
  options.min_waiting = 3;
  options.max_waiting = 10;
  ConnectionThreads threads(
      listener.get(),
      [&](UniqueFd) {
        ++busy;
        std::unique_lock lock(mutex);
        opened.wait_for(lock, 30s, [&] { return open; });
      },
      NotFatal, log, options);
  threads.Start();
  EXPECT_TRUE(test::WaitUntil([&] { return threads.threads_waiting() == 3; }));
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect(port));
  // Three are busy and three more wait for the next connections.
  EXPECT_TRUE(test::WaitUntil([&] { return busy == 3 && threads.threads_waiting() == 3; }))
      << threads.threads_waiting() << " waiting, " << busy << " busy";
  EXPECT_EQ(threads.threads_started(), 6u);
  {
    // Releases every held connection. Otherwise each would keep its thread for the full 30 s.
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
}

TEST(ConnectionThreadsTest, FewThreadsWaitAndTheyEndWhenAllIsQuiet) {
  NoLog log;
  int port = 0;
  // accept() gives up after 1 s, which gives the extra waiting threads a chance to end.
  const UniqueFd listener = LoopbackListener(1s, &port);
  Rendezvous rendezvous(5);
  ConnectionThreads threads(
      listener.get(), [&](UniqueFd) { rendezvous.Meet(); }, NotFatal, log, kOptions);
  threads.Start();
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(Connect(port));
  ASSERT_TRUE(test::WaitUntil([&] { return rendezvous.done() == 5; }));
  EXPECT_FALSE(rendezvous.missed());
  EXPECT_TRUE(test::WaitUntil([&] { return threads.threads_waiting() <= 2; })) << "at most max_waiting wait";
  // Settles at min_waiting, 1, once the listener has been quiet.
  EXPECT_TRUE(test::WaitUntil([&] { return threads.threads_waiting() == 1; })) << "after a quiet while, one waits";
  EXPECT_EQ(threads.threads_waiting(), 1);
}

TEST(ConnectionThreadsTest, EndingWakesWaitingThreads) {
  NoLog log;
  int port = 0;
  const UniqueFd listener = LoopbackListener(3600s, &port);
  std::atomic<int> served = 0;
  auto threads = std::make_unique<ConnectionThreads>(
      listener.get(), [&](UniqueFd) { ++served; }, NotFatal, log, kOptions);
  threads->Start();
  const UniqueFd client = Connect(port);
  ASSERT_TRUE(test::WaitUntil([&] { return served == 1 && threads->threads_waiting() == 2; }));
  // The destructor must wake threads blocked in accept() for up to an hour.
  threads.reset();  // returns although the waiting threads would wait an hour
  EXPECT_EQ(served, 1);
}

// Collects each request error under a mutex, because the pool's threads append while the test
// reads.
class RecordingLog final : public RequestLog {
 public:
  void RequestError(std::string_view kind, std::string_view message) noexcept override {
    std::lock_guard lock(mutex_);
    entries_.push_back(RequestErrorText(kind, message));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A connection to 127.0.0.1:`port` from the loopback address `source`.
UniqueFd ConnectFrom(const char* source, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &address.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << source;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << source;
  return fd;
}

// True when the server closed `client` (end of stream or reset) within the deadline.
bool ClosedByServer(const UniqueFd& client) {
  pollfd readable{client.get(), POLLIN, 0};
  // Not readable within 30 s counts as not closed.
  if (::poll(&readable, 1, 30'000) != 1) return false;
  char byte;
  // A byte of data means the connection is still being served. Only end of stream or an error
  // counts as closed.
  return ::recv(client.get(), &byte, 1, 0) <= 0;
}

TEST(ConnectionThreadsTest, OneClientAddressHoldsAtMostItsShare) {
  RecordingLog log;
  int port = 0;
  const UniqueFd listener = LoopbackListener(60s, &port);
  // Every connection is held until the test lets them all go.
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> busy = 0;
  ConnectionThreads::Options options = kOptions;
  // Two connections per counted address.
  options.max_per_client = 2;
  ConnectionThreads threads(
      listener.get(),
      [&](UniqueFd) {
        ++busy;
        std::unique_lock lock(mutex);
        opened.wait_for(lock, 30s, [&] { return open; });
      },
      NotFatal, log, options);
  threads.Start();
  std::vector<UniqueFd> held;
  for (int i = 0; i < 2; ++i) held.push_back(ConnectFrom("127.0.0.2", port));
  ASSERT_TRUE(test::WaitUntil([&] { return busy == 2; }));
  for (int i = 0; i < 2; ++i) {
    // Refused connections never reach the work function, so busy stays 2.
    const UniqueFd beyond = ConnectFrom("127.0.0.2", port);
    EXPECT_TRUE(ClosedByServer(beyond)) << "a connection beyond the address's share is closed at once";
  }
  held.push_back(ConnectFrom("127.0.0.3", port));
  // 127.0.0.1 is this machine's own programs (a relay): not counted.
  for (int i = 0; i < 3; ++i) held.push_back(test::ConnectLoopback(port));
  EXPECT_TRUE(test::WaitUntil([&] { return busy == 6; })) << busy << " served";
  // Two connections beyond the share were refused, but only one entry was logged.
  EXPECT_EQ(log.entries(), std::vector<std::string>{"Error (SocketError) handling request : 127.0.0.2 holds 2 "
                                                    "connections already; its further connections are closed until "
                                                    "one ends"})
      << "reported once";
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  // Once its connections have ended, the address is served again. (Each try
  // is closed by the server, served or not; only a served one counts.)
  EXPECT_TRUE(test::WaitUntil([&] {
    const int before = busy;
    const UniqueFd again = ConnectFrom("127.0.0.2", port);
    return ClosedByServer(again) && busy > before;
  }));
}

// A socket that never listened makes accept() fail with EINVAL.
TEST(ConnectionThreadsTest, ABrokenListenerIsFatal) {
  NoLog log;
  const UniqueFd not_listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::mutex mutex;
  std::vector<std::string> messages;
  ConnectionThreads threads(
      not_listening.get(), [](UniqueFd) {},
      [&](const std::string& message) {
        std::lock_guard lock(mutex);
        messages.push_back(message);
      },
      log, kOptions);
  threads.Start();
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard lock(mutex);
    return !messages.empty();
  }));
  std::lock_guard lock(mutex);
  // The message gives the call and the strerror text.
  EXPECT_EQ(messages.front(), "Accepting a connection failed: Invalid argument");
}

}  // namespace
}  // namespace pelvar::server
