#pragma once

// Owners of the GDI handles the screen source holds: each gives its handle
// back to the system the way it was obtained.

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace pelvar::capture::gdi {

// The description of a top-down 32-bit DIB of `width` x `height` (rows from
// the top, as in a frame), for CreateDIBSection.
inline BITMAPINFO TopDown32BitDib(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

// The whole screen's DC (GetDC(NULL)), given back with ReleaseDC.
class ScreenDc {
 public:
  // Throws std::runtime_error "Unable to read the screen: ..." when the
  // system gives none.
  ScreenDc();
  ~ScreenDc();
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

// A memory DC with a top-down 32-bit DIB section selected into it: rows of
// blue, green, red and one unused byte, which is the frame's own layout, so
// what GDI draws there needs no conversion. The DIB and the DC are deleted,
// and the DC's first bitmap selected again before, on destruction.
class DibCanvas {
 public:
  // Every byte starts as `fill`. Throws std::runtime_error when GDI cannot
  // make the DC or the bitmap (out of memory or GDI objects).
  DibCanvas(int width, int height, std::uint8_t fill = 0);
  ~DibCanvas();
  DibCanvas(const DibCanvas&) = delete;
  DibCanvas& operator=(const DibCanvas&) = delete;

  HDC dc() const { return dc_; }
  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t stride() const { return static_cast<std::size_t>(width_) * 4; }
  // Valid while the canvas lives; call GdiFlush before reading what GDI drew.
  std::uint8_t* pixels() const { return pixels_; }

 private:
  int width_;
  int height_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ first_bitmap_ = nullptr;
  std::uint8_t* pixels_ = nullptr;
};

// Makes the calling thread per-monitor DPI aware for the life of the object,
// then gives it its former awareness again, so that screen coordinates and
// sizes are physical pixels whatever the process's own awareness.
class PhysicalPixels {
 public:
  PhysicalPixels() noexcept;
  ~PhysicalPixels();
  PhysicalPixels(const PhysicalPixels&) = delete;
  PhysicalPixels& operator=(const PhysicalPixels&) = delete;

 private:
  DPI_AWARENESS_CONTEXT former_;
};

}  // namespace pelvar::capture::gdi
