/*
 * Builds the Desktop from this process's environment variables and turns it into a capture source.
 * A forced source, when set, overrides the session kind. Otherwise the portal is chosen for
 * Wayland, the X display when one is named, else the Null source.
 */
#include "app/capture/source_loader.h"

#include <cstdlib>
#include <stdexcept>

#include "app/capture/null_source.h"
#include "app/capture/x11/x11_source.h"

namespace pelvar::capture {

namespace {

// An unset variable and one set to the empty string both give "", so callers treat them alike.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

Desktop DesktopOfEnvironment() {
  Desktop desktop;
  desktop.x11_display = Variable("DISPLAY");
  desktop.wayland = !Variable("WAYLAND_DISPLAY").empty() || Variable("XDG_SESSION_TYPE") == "wayland";
  desktop.forced_source = Variable(kSourceVariable);
  return desktop;
}

std::unique_ptr<CaptureSource> LoadCaptureSource(const Desktop& desktop, const PortalRequest& request,
                                                 StatusListener listener) {
  // For example, XDG_SESSION_TYPE=wayland with the variable set to "x11" gives an X11Source; with
  // DISPLAY also empty it gives the Null source.
  bool portal = desktop.wayland;
  if (desktop.forced_source == "portal") {
    portal = true;
  } else if (desktop.forced_source == "x11") {
    portal = false;
  } else if (!desktop.forced_source.empty()) {
    throw std::invalid_argument(std::string(kSourceVariable) + "=" + desktop.forced_source +
                                " names no screen source: use x11 or portal, or leave it unset");
  }
  if (portal) return std::make_unique<PortalScreen>(request, std::move(listener));
  // Reached only when the portal was not chosen.
  if (!desktop.x11_display.empty()) return std::make_unique<X11Source>(desktop.x11_display);
  return std::make_unique<NullSource>(kNoScreenReason);
}

}  // namespace pelvar::capture
