/*
 * Wraps GDI objects so that each destructor releases what its constructor took: a DC for the whole
 * screen, a memory DC holding a 32-bit DIB section whose bits the caller reads directly, and a
 * scope that switches the thread to per-monitor DPI awareness and then restores the previous
 * context.
 */
#include "app/capture/gdi/gdi_handles.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "common/system_reason.h"

namespace pelvar::capture::gdi {

namespace {

[[noreturn]] void ThrowLastError(const std::string& what) {
  const DWORD code = ::GetLastError();
  // The error code is read first, before other calls can change it; a code of 0 gets a fixed
  // reason instead.
  throw std::runtime_error(what + ": " + (code != 0 ? SystemReason(static_cast<int>(code)) : "GDI gave no reason"));
}

}  // namespace

ScreenDc::ScreenDc() : dc_(::GetDC(nullptr)) {
  if (dc_ == nullptr) ThrowLastError("Unable to read the screen");
}

ScreenDc::~ScreenDc() { ::ReleaseDC(nullptr, dc_); }

DibCanvas::DibCanvas(int width, int height, std::uint8_t fill) : width_(width), height_(height) {
  if (width <= 0 || height <= 0) {
    throw std::invalid_argument("A picture of " + std::to_string(width) + " x " + std::to_string(height) +
                                " pixels cannot be made");
  }
  const BITMAPINFO info = TopDown32BitDib(width, height);
  dc_ = ::CreateCompatibleDC(nullptr);
  if (dc_ == nullptr) ThrowLastError("Unable to make a drawing surface");
  void* bits = nullptr;
  bitmap_ = ::CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap_ == nullptr || bits == nullptr) {
    // The code is saved before cleanup and restored with SetLastError, since DeleteObject and
    // DeleteDC may overwrite it. Cleanup happens here because a throwing constructor never runs
    // the destructor.
    const DWORD code = ::GetLastError();
    if (bitmap_ != nullptr) ::DeleteObject(bitmap_);
    ::DeleteDC(dc_);
    ::SetLastError(code);
    ThrowLastError("Unable to make a picture of " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
  }
  // SelectObject returns the bitmap the fresh DC held; it is kept so the destructor can select it
  // back.
  first_bitmap_ = ::SelectObject(dc_, bitmap_);
  pixels_ = static_cast<std::uint8_t*>(bits);
  std::memset(pixels_, fill, stride() * static_cast<std::size_t>(height));
}

DibCanvas::~DibCanvas() {
  // A bitmap still selected into a DC cannot be deleted.
  if (first_bitmap_ != nullptr && first_bitmap_ != HGDI_ERROR) ::SelectObject(dc_, first_bitmap_);
  ::DeleteObject(bitmap_);
  ::DeleteDC(dc_);
}

// Windows 10 1607 and later have thread awareness; where the call fails the
// process's own awareness stays, and nothing is given back.
PhysicalPixels::PhysicalPixels() noexcept
    : former_(::SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {}

PhysicalPixels::~PhysicalPixels() {
  if (former_ != nullptr) ::SetThreadDpiAwarenessContext(former_);
}

}  // namespace pelvar::capture::gdi
