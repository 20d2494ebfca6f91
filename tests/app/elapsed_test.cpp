// The time since Start as the caption shows it.
#include "app/elapsed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace pelvar::app {
namespace {

using namespace std::chrono_literals;

// Each row is a count of seconds, the leading_zeros flag and the text expected. 3725 s is 1 h 2
// min 5 s: "01:02:05", or "1:2:05" without leading zeros, where the seconds keep their two digits.
// Counts wrap at a day: 90000 s gives "01:00:00", and 2147483647 s leaves 11647 s, "03:14:07".
TEST(FormatElapsedTest, Table) {
  struct Case {
    std::int32_t seconds;
    bool leading_zeros;
    const char* expected;
  };
  const Case cases[] = {
      {0, true, "00:00"},        {5, true, "00:05"},
      {754, true, "12:34"},      {3599, true, "59:59"},
      {3600, true, "01:00:00"},  {3725, true, "01:02:05"},
      {86399, true, "23:59:59"}, {90000, true, "01:00:00"},
      {86400, true, "00:00:00"}, {5, false, "0:05"},
      {754, false, "12:34"},     {3725, false, "1:2:05"},
      {90000, false, "1:0:00"},  {2147483647, true, "03:14:07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatElapsed(c.seconds, c.leading_zeros), c.expected)
        << c.seconds << " seconds, leading zeros " << c.leading_zeros;
  }
}

TEST(FormatElapsedTest, NegativeCountIsAnError) { EXPECT_THROW(FormatElapsed(-1, true), std::out_of_range); }

TEST(ElapsedSecondsTest, RoundsAtHalfAMillisecond) {
  EXPECT_EQ(ElapsedSeconds(0ms), 0);
  EXPECT_EQ(ElapsedSeconds(999ms), 0);
  EXPECT_EQ(ElapsedSeconds(999500us), 1);
  EXPECT_EQ(ElapsedSeconds(999499us), 0);
  EXPECT_EQ(ElapsedSeconds(61s + 200ms), 61);
  EXPECT_EQ(ElapsedSeconds(-(2s)), 2) << "the distance counts, not its sign";
  // A hundred years of seconds overflows int32, so the result stops at its maximum.
  EXPECT_EQ(ElapsedSeconds(std::chrono::hours(24 * 366 * 100)), 2147483647) << "saturates";
}

}  // namespace
}  // namespace pelvar::app
