/*
 * Turns a steady-clock span into whole seconds, and formats a count of seconds as clock text for
 * the caption.
 */
#include "app/elapsed.h"

#include <cstdio>
#include <limits>
#include <stdexcept>

namespace pelvar::app {

std::string FormatElapsed(std::int32_t Seconds, bool LeadingZeros) {
  if (Seconds < 0) throw std::out_of_range("FormatElapsed: negative count of seconds " + std::to_string(Seconds));
  // Example: 90061 seconds (a day, an hour, a minute, a second) gives 1, 1 and 1, so "01:01:01";
  // the day is dropped.
  const int hours = (Seconds % 86400) / 3600;
  const int minutes = (Seconds % 3600) / 60;
  const int seconds = Seconds % 60;
  char text[16];
  if (Seconds < 3600) {
    std::snprintf(text, sizeof text, LeadingZeros ? "%02d:%02d" : "%d:%02d", minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, LeadingZeros ? "%02d:%02d:%02d" : "%d:%d:%02d", hours, minutes, seconds);
  }
  return text;
}

std::int32_t ElapsedSeconds(std::chrono::steady_clock::duration elapsed) {
  using namespace std::chrono;
  // Adding 500 microseconds before truncating makes 2.9995 s count as 3 and 2.9994 s as 2; a
  // negative span counts by its size.
  const auto rounded =
      duration_cast<microseconds>(elapsed < steady_clock::duration::zero() ? -elapsed : elapsed) + 500us;
  const auto seconds = duration_cast<std::chrono::seconds>(rounded).count();
  return seconds > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                            : static_cast<std::int32_t>(seconds);
}

}  // namespace pelvar::app
