#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/capture/screen_source.h"

namespace pelvar::capture {

class XcbDisplay;

// The screen of one X display, connected at the first call and kept from one
// grab to the next: connecting, negotiating the extensions and attaching a
// fresh shared segment cost far more than a grab. A broken connection is
// dropped when the call that noticed it throws; the next call connects again.
class X11Source final : public CaptureSource {
 public:
  // The display `name` (":0", as in $DISPLAY; empty for xcb's default).
  // Connects nothing yet, so it never throws.
  explicit X11Source(std::string name);
  ~X11Source() override;
  X11Source(const X11Source&) = delete;
  X11Source& operator=(const X11Source&) = delete;

  // Each connects first when no connection is kept; that throws
  // std::runtime_error "Unable to connect to the X display ..." when the
  // display cannot be reached, or "Unsupported screen format: ...".
  // From DAMAGE where the server has it (one round trip), else kUnknown.
  ScreenChange ChangeSinceLastGrab() override;
  GrabbedFrame Grab() override;
  void RequestPointer() override;
  std::optional<Pointer> ReadPointer() override;
  // Closes the connection and frees the shared memory (W x H x 4 bytes).
  void ReleaseUntilNextGrab() noexcept override;

  const std::string& name() const { return name_; }
  // Whether a connection is kept at this moment.
  bool HoldsConnection() const { return display_ != nullptr; }

 private:
  // The kept connection; made when there is none or when it broke.
  XcbDisplay& Display();
  // Runs `step` on the connection; a broken connection is dropped before the
  // error goes on.
  template <class Step>
  auto OnDisplay(Step&& step);

  std::string name_;
  std::unique_ptr<XcbDisplay> display_;
};

}  // namespace pelvar::capture
