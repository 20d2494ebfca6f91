#pragma once

#include <optional>
#include <string>

#include "app/capture/screen_source.h"

namespace pelvar::capture {

// The source of a desktop that offers no screen the app can capture: every
// grab fails with the reason, and there is never a pointer. Sharing still
// runs (the page server serves the last frame or the stop image).
class NullSource final : public CaptureSource {
 public:
  explicit NullSource(std::string reason);
  // Throws std::runtime_error with the reason.
  GrabbedFrame Grab() override;
  std::optional<Pointer> ReadPointer() override { return std::nullopt; }
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

}  // namespace pelvar::capture
