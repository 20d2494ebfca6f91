#include "app/capture/gdi/gdi_source.h"

#include <windows.h>

#include <stdexcept>

#include "app/capture/gdi/gdi_cursor.h"
#include "app/capture/gdi/gdi_handles.h"
#include "common/system_reason.h"

namespace pelvar::capture::gdi {

namespace {

struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The primary display is the monitor at (0, 0). Its rectangle gives the
// origin; its device's current mode gives the size in physical pixels even
// where the thread could not be made DPI aware (Windows before 10 1607),
// whose rectangle would then be scaled down.
Area PrimaryDisplay() {
  const HMONITOR monitor = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  if (monitor == nullptr || !::GetMonitorInfoW(monitor, &info)) {
    throw std::runtime_error("Unable to read the screen: the primary display cannot be found");
  }
  Area area{info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right - info.rcMonitor.left,
            info.rcMonitor.bottom - info.rcMonitor.top};
  DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  if (::EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode) && mode.dmPelsWidth > 0 &&
      mode.dmPelsHeight > 0) {
    area.width = static_cast<int>(mode.dmPelsWidth);
    area.height = static_cast<int>(mode.dmPelsHeight);
  }
  if (area.width <= 0 || area.height <= 0) throw std::runtime_error("Unable to read the screen: it has no pixels");
  return area;
}

}  // namespace

GdiSource::GdiSource() = default;

GdiSource::~GdiSource() = default;

GrabbedFrame GdiSource::Grab() {
  const PhysicalPixels physical;
  const Area area = PrimaryDisplay();
  if (!canvas_ || canvas_->width() != area.width || canvas_->height() != area.height) {
    canvas_.reset();  // the old picture goes before the new one is made
    canvas_ = std::make_unique<DibCanvas>(area.width, area.height);
  }
  const ScreenDc screen;
  // CAPTUREBLT takes layered (translucent) windows into the copy as well.
  if (!::BitBlt(canvas_->dc(), 0, 0, area.width, area.height, screen.get(), area.x, area.y, SRCCOPY | CAPTUREBLT)) {
    const DWORD code = ::GetLastError();
    throw std::runtime_error("Unable to read the screen: " +
                             (code != 0 ? SystemReason(static_cast<int>(code)) : std::string("the copy failed")));
  }
  ::GdiFlush();  // the copy is in the bits before anyone reads them
  return {{canvas_->pixels(), area.width, area.height, canvas_->stride()}, {area.x, area.y}};
}

std::optional<Pointer> GdiSource::ReadPointer() {
  const PhysicalPixels physical;
  CURSORINFO info{};
  info.cbSize = sizeof(info);
  if (!::GetCursorInfo(&info)) return std::nullopt;  // another desktop has the input
  Pointer pointer{{info.ptScreenPos.x, info.ptScreenPos.y}, {}};
  if ((info.flags & CURSOR_SHOWING) == 0) return pointer;
  // Over windows of some other programs the system shows a pointer but gives
  // no handle of its cursor (wine over X windows): the arrow is the best guess.
  const HCURSOR cursor =
      info.hCursor != nullptr ? info.hCursor : ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  if (cursor == nullptr) return pointer;
  try {
    pointer.image = CursorImageOf(cursor);
  } catch (const std::runtime_error&) {
    return std::nullopt;  // its program destroyed the cursor meanwhile: no image to tell
  }
  return pointer;
}

void GdiSource::ReleaseUntilNextGrab() noexcept { canvas_.reset(); }

}  // namespace pelvar::capture::gdi
