#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/capture/screen_source.h"

namespace pelvar::capture {

// An X display through xcb. The primary display is the area of RandR's
// primary monitor (the whole root window when RandR names none or is older
// than 1.5), read afresh at every grab. Pixels come through MIT-SHM into a shared segment that is
// kept while the size stays the same, or through a plain GetImage where the
// server offers no shared memory; formats other than 32-bit BGRX are
// converted. The pointer comes from XFixes; without XFixes there is none.
// Changes of the screen come from DAMAGE on the root window, where the server
// has it.
class XcbDisplay final : public ScreenSource, public PointerSource {
 public:
  // Connects to the X display `name` (":0", as in $DISPLAY). Throws
  // std::runtime_error when it cannot connect, or when the screen's pixel
  // format is not a true-colour one of 8 to 32 bits per pixel.
  explicit XcbDisplay(const std::string& name);
  ~XcbDisplay() override;
  XcbDisplay(const XcbDisplay&) = delete;
  XcbDisplay& operator=(const XcbDisplay&) = delete;

  // With DAMAGE: kChanged when anything was drawn on the screen or the
  // primary display's area changed since the last Grab (or before the
  // first), else kUnchanged; one round trip. Without DAMAGE: kUnknown, at
  // once. The area read here serves the Grab that follows a kChanged.
  ScreenChange ChangeSinceLastGrab() override;
  GrabbedFrame Grab() override;
  void RequestPointer() override;
  std::optional<Pointer> ReadPointer() override;

  // False once the connection broke. Sends nothing: it only notices what the
  // server did, such as closing the connection when it ended.
  bool Connected();
  // Whether grabs go through shared memory (false once the server refused it).
  bool UsesSharedMemory() const;
  // Whether the server can show the pointer's image (XFixes).
  bool HasPointerImages() const;
  // Whether the server reports changes of the screen (DAMAGE).
  bool TellsChanges() const;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace pelvar::capture
