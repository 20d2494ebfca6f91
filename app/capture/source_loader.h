#pragma once

#include <memory>
#include <string>

#include "app/capture/screen_source.h"

namespace pelvar::capture {

// What the loader asks of the desktop the app runs on.
struct Desktop {
  std::string x11_display;  // $DISPLAY; empty when unset
};

// The desktop as this process's environment describes it.
Desktop DesktopOfEnvironment();

// What the Null source says at every grab when there is no screen to capture.
inline constexpr char kNoScreenReason[] = "No screen to capture: no X display is named ($DISPLAY is not set)";

// The source that captures `desktop`'s screen: the X display through xcb
// where one is named, else the Null source, whose every grab fails with
// kNoScreenReason. Opens nothing yet (the X source connects at its first
// grab), so it never throws.
std::unique_ptr<CaptureSource> LoadCaptureSource(const Desktop& desktop);

}  // namespace pelvar::capture
