// The turns of the waiting connection threads at the listening socket (the
// Windows connection threads take them): one thread holds the turn, a pass
// wakes only the thread that joined the line last, threads left at the front
// of the line end after their quiet time while the turn keeps passing, and
// closing wakes them all.

#include "server/accept_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "tests/support/test_support.h"

namespace pelvar::server {
namespace {

using namespace std::chrono_literals;
using Outcome = AcceptTurns::Outcome;

// Longer than any test: a waiter with it ends only by a pass or closing.
constexpr auto kNeverQuiet = 10min;

// Starts a thread that waits for its turn, and returns once it is in line.
std::future<Outcome> JoinLine(AcceptTurns& turns, std::chrono::milliseconds quiet) {
  const std::size_t before = turns.in_line();
  auto outcome = std::async(std::launch::async, [&turns, quiet] { return turns.Wait(quiet); });
  EXPECT_TRUE(test::WaitUntil([&] { return turns.in_line() == before + 1; }));
  return outcome;
}

bool Done(const std::future<Outcome>& outcome) { return outcome.wait_for(0s) == std::future_status::ready; }

TEST(AcceptTurnsTest, TheFirstTakesTheTurnAtOnceAndTheOthersWait) {
  AcceptTurns turns;
  EXPECT_EQ(turns.Wait(kNeverQuiet), Outcome::kTurn);
  EXPECT_EQ(turns.Wait(50ms), Outcome::kQuiet) << "the turn is held";
  EXPECT_EQ(turns.in_line(), 0u) << "a waiter whose quiet time ran out has left the line";
  turns.Pass();
  EXPECT_EQ(turns.Wait(kNeverQuiet), Outcome::kTurn) << "passed with none in line: the next one takes it";
}

TEST(AcceptTurnsTest, APassWakesOnlyTheThreadThatJoinedLast) {
  AcceptTurns turns;
  ASSERT_EQ(turns.Wait(kNeverQuiet), Outcome::kTurn);
  auto first = JoinLine(turns, kNeverQuiet);
  auto second = JoinLine(turns, kNeverQuiet);
  auto third = JoinLine(turns, kNeverQuiet);
  turns.Pass();
  EXPECT_EQ(third.get(), Outcome::kTurn);
  EXPECT_EQ(turns.in_line(), 2u);
  EXPECT_FALSE(Done(first));
  EXPECT_FALSE(Done(second));
  turns.Pass();  // by the third
  EXPECT_EQ(second.get(), Outcome::kTurn);
  EXPECT_FALSE(Done(first));
  turns.Pass();
  EXPECT_EQ(first.get(), Outcome::kTurn);
  EXPECT_EQ(turns.in_line(), 0u);
}

// Two threads take turns as requests come, each joining the line again after
// its connection; the thread that joined before them is never woken and ends
// when its quiet time runs out, for all the passes meanwhile.
TEST(AcceptTurnsTest, TheFrontOfTheLineEndsWhileTheTurnKeepsPassing) {
  AcceptTurns turns;
  ASSERT_EQ(turns.Wait(kNeverQuiet), Outcome::kTurn);
  std::atomic<bool> left_over_done = false;
  const std::size_t before = turns.in_line();
  auto left_over = std::async(std::launch::async, [&] {
    const Outcome outcome = turns.Wait(2s);
    left_over_done = true;
    return outcome;
  });
  ASSERT_TRUE(test::WaitUntil([&] { return turns.in_line() == before + 1; }));
  std::atomic<int> passes = 0;
  // Each partner, once it has the turn, passes it on as soon as the other one
  // is back in line behind the left-over thread (so the pass is the other's),
  // until the left-over thread has ended.
  const auto partner = [&] {
    while (turns.Wait(kNeverQuiet) == Outcome::kTurn) {
      if (!test::WaitUntil([&] { return turns.in_line() >= 2 || left_over_done; }) || left_over_done) return;
      turns.Pass();
      ++passes;
    }
  };
  auto first = std::async(std::launch::async, partner);
  auto second = std::async(std::launch::async, partner);
  ASSERT_TRUE(test::WaitUntil([&] { return turns.in_line() == 3 || left_over_done; }));
  turns.Pass();
  EXPECT_EQ(left_over.get(), Outcome::kQuiet);
  EXPECT_GT(passes.load(), 0);
  turns.Close();  // wakes the partner in line
  first.get();
  second.get();
}

TEST(AcceptTurnsTest, ClosingWakesTheLineAndEveryLaterWaiter) {
  AcceptTurns turns;
  ASSERT_EQ(turns.Wait(kNeverQuiet), Outcome::kTurn);
  auto first = JoinLine(turns, kNeverQuiet);
  auto second = JoinLine(turns, kNeverQuiet);
  turns.Close();
  EXPECT_EQ(first.get(), Outcome::kClosed);
  EXPECT_EQ(second.get(), Outcome::kClosed);
  EXPECT_EQ(turns.in_line(), 0u);
  turns.Pass();
  EXPECT_EQ(turns.Wait(kNeverQuiet), Outcome::kClosed);
}

}  // namespace
}  // namespace pelvar::server
