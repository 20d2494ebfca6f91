#include "app/capture/source_loader.h"

#include <cstdlib>

#include "app/capture/null_source.h"
#include "app/capture/x11_source.h"

namespace pelvar::capture {

Desktop DesktopOfEnvironment() {
  Desktop desktop;
  if (const char* display = std::getenv("DISPLAY")) desktop.x11_display = display;
  return desktop;
}

std::unique_ptr<CaptureSource> LoadCaptureSource(const Desktop& desktop) {
  if (!desktop.x11_display.empty()) return std::make_unique<X11Source>(desktop.x11_display);
  return std::make_unique<NullSource>(kNoScreenReason);
}

}  // namespace pelvar::capture
