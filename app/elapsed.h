#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pelvar::app {

// The time since Start as the caption shows it: "nn:ss" below one hour,
// "hh:nn:ss" from one hour on; without LeadingZeros "n:ss" and "h:n:ss" (the
// seconds always keep two digits). Only the time of day is
// shown, so 25 hours print as 01:00:00. Throws std::out_of_range for a
// negative count.
std::string FormatElapsed(std::int32_t Seconds, bool LeadingZeros);

// Whole seconds in `elapsed`, rounded at the half millisecond, as the tick
// counts them; saturates at the largest 32-bit count.
std::int32_t ElapsedSeconds(std::chrono::steady_clock::duration elapsed);

}  // namespace pelvar::app
