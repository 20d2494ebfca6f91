#pragma once

#include <memory>
#include <optional>

#include "app/capture/screen_source.h"

namespace pelvar::capture::gdi {

class DibCanvas;

// The primary display of a Windows desktop through GDI: the screen's DC
// copied (BitBlt) into a 32-bit DIB section kept from one grab to the next,
// whose rows are already the frame's blue, green, red, unused. GDI tells
// nothing of changes, so ChangeSinceLastGrab stays kUnknown and the tick
// compares the pixels (StillFrameRule).
//
// Sizes and positions are physical pixels: each call runs per-monitor DPI
// aware (see PhysicalPixels), and the size is the display mode of the
// monitor's device, which no DPI scaling changes.
class GdiSource final : public CaptureSource {
 public:
  // Takes nothing from the system yet, so it never throws.
  GdiSource();
  ~GdiSource() override;
  GdiSource(const GdiSource&) = delete;
  GdiSource& operator=(const GdiSource&) = delete;

  // Throws std::runtime_error "Unable to read the screen: ..." when the
  // screen cannot be copied (the secure desktop, a locked session).
  GrabbedFrame Grab() override;
  // The pointer where it is; its image the cursor's own, or the standard
  // arrow where the system shows a pointer without giving its cursor; an
  // empty image when the pointer is hidden; nothing when the system cannot
  // tell where it is or its cursor cannot be read.
  std::optional<Pointer> ReadPointer() override;
  // Frees the kept picture (W x H x 4 bytes).
  void ReleaseUntilNextGrab() noexcept override;

  // Whether a picture is kept at this moment.
  bool HoldsPicture() const { return canvas_ != nullptr; }

 private:
  std::unique_ptr<DibCanvas> canvas_;
};

}  // namespace pelvar::capture::gdi
