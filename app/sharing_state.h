#pragma once

#include <cstdint>

namespace pelvar::app {

// The sharing states, numbered as State012 and the state pictures count them.
// Stop to Start, Start to Pause or Stop, Pause to Start or Stop.
//
// kWaiting comes between Stop and Start where the desktop asks the presenter
// for the screen first (the ScreenCast portal on Wayland): the page server
// runs and serves the stop image, no frame is written yet. It goes on to
// Start when the consent comes, and back to Stop at Stop or when there is
// none.
enum SharingState : std::uint8_t { kStop = 0, kStart = 1, kPause = 2, kWaiting = 3 };

}  // namespace pelvar::app
