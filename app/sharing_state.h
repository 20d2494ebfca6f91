#pragma once

#include <cstdint>

namespace pelvar::app {

// The sharing states, numbered as State012 and the state pictures count them.
// Stop to Start, Start to Pause or Stop, Pause to Start or Stop.
enum SharingState : std::uint8_t { kStop = 0, kStart = 1, kPause = 2 };

}  // namespace pelvar::app
