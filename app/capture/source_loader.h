#pragma once

#include <memory>
#include <string>

#include "app/capture/portal/portal_screen.h"
#include "app/capture/screen_source.h"

namespace pelvar::capture {

// The environment variable that forces a source: "x11" or "portal".
inline constexpr char kSourceVariable[] = "PELVAR_SCREEN_SOURCE";

// What the loader asks of the desktop the app runs on.
struct Desktop {
  std::string x11_display;  // $DISPLAY; empty when unset
  // A Wayland session ($WAYLAND_DISPLAY set, or $XDG_SESSION_TYPE is
  // "wayland"): there the screen can only come through the desktop portal.
  bool wayland = false;
  // $PELVAR_SCREEN_SOURCE: "x11", "portal", or empty for the desktop's own.
  std::string forced_source;
};

// The desktop as this process's environment describes it.
Desktop DesktopOfEnvironment();

// What the Null source says at every grab when there is no screen to capture.
inline constexpr char kNoScreenReason[] = "No screen to capture: no X display is named ($DISPLAY is not set)";

// The source that captures `desktop`'s screen:
// - in a Wayland session, the desktop's ScreenCast portal (PortalScreen),
//   asked for `request` and telling `listener` of its news; never the X
//   display, whose grab shows black there (XWayland sees no Wayland window);
// - elsewhere the X display through xcb where one is named, else the Null
//   source, whose every grab fails with kNoScreenReason;
// - forced_source "x11" takes the X display (or the Null source) and
//   "portal" the portal, whatever the session.
// Opens nothing here: the X source connects at its first grab, the portal
// source starts asking on a thread of its own. Throws std::invalid_argument
// naming the variable when forced_source is something else.
std::unique_ptr<CaptureSource> LoadCaptureSource(const Desktop& desktop, const PortalRequest& request = {},
                                                 StatusListener listener = {});

}  // namespace pelvar::capture
