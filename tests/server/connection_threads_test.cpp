#include "server/connection_threads.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tests/support/test_support.h"

namespace pelvar::server {
namespace {

using namespace std::chrono_literals;

class NoLog final : public RequestLog {
 public:
  void RequestError(std::string_view, std::string_view) noexcept override {}
};

UniqueFd SomeSocket() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// Work that holds each connection until `expected` connections are being
// served at the same time (or a generous deadline passes).
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  void Meet() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_here_.notify_all();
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

constexpr ConnectionThreads::Options kOptions{.stack_bytes = 1024 * 1024, .max_waiting = 2, .wait_time = 60s};

TEST(ConnectionThreadsTest, EveryConnectionHasAThreadOfItsOwn) {
  NoLog log;
  Rendezvous rendezvous(20);
  {
    ConnectionThreads threads([&](UniqueFd) { rendezvous.Meet(); }, log, kOptions);
    for (int i = 0; i < 20; ++i) threads.Run(SomeSocket());
    ASSERT_TRUE(test::WaitUntil([&] { return rendezvous.done() == 20; }));
    EXPECT_EQ(threads.threads_started(), 20u);
  }
  EXPECT_FALSE(rendezvous.missed()) << "all 20 connections were served at the same time";
}

TEST(ConnectionThreadsTest, AFinishedThreadTakesTheNextConnection) {
  NoLog log;
  std::atomic<int> served = 0;
  ConnectionThreads threads([&](UniqueFd) { ++served; }, log, kOptions);
  for (int i = 1; i <= 10; ++i) {
    threads.Run(SomeSocket());
    // The next connection comes once this thread waits again.
    ASSERT_TRUE(test::WaitUntil([&] { return served == i && threads.threads_waiting() == 1; }));
  }
  EXPECT_EQ(threads.threads_started(), 1u);
}

TEST(ConnectionThreadsTest, FewThreadsWaitAndNotForLong) {
  NoLog log;
  Rendezvous first(5);
  ConnectionThreads::Options options = kOptions;
  options.wait_time = 2s;
  ConnectionThreads threads([&](UniqueFd) { first.Meet(); }, log, options);
  for (int i = 0; i < 5; ++i) threads.Run(SomeSocket());
  ASSERT_TRUE(test::WaitUntil([&] { return first.done() == 5; }));
  EXPECT_TRUE(test::WaitUntil([&] { return threads.threads_waiting() == 2; })) << "at most max_waiting stay";
  EXPECT_TRUE(test::WaitUntil([&] { return threads.threads_waiting() == 0; })) << "they end after wait_time";
  EXPECT_FALSE(first.missed());
}

TEST(ConnectionThreadsTest, EndingWakesWaitingThreads) {
  NoLog log;
  std::atomic<int> served = 0;
  auto threads = std::make_unique<ConnectionThreads>([&](UniqueFd) { ++served; }, log, kOptions);
  threads->Run(SomeSocket());
  threads->Run(SomeSocket());
  ASSERT_TRUE(test::WaitUntil([&] { return served == 2 && threads->threads_waiting() >= 1; }));
  threads.reset();  // returns although the waiting threads would wait a minute
  EXPECT_EQ(served, 2);
}

}  // namespace
}  // namespace pelvar::server
