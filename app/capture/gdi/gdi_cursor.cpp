#include "app/capture/gdi/gdi_cursor.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "app/capture/gdi/gdi_handles.h"
#include "common/system_reason.h"

namespace pelvar::capture::gdi {

namespace {

// The bitmaps GetIconInfo hands over belong to the caller.
class IconBitmaps {
 public:
  explicit IconBitmaps(HCURSOR cursor) {
    if (!::GetIconInfo(cursor, &info_)) {
      throw std::runtime_error("Unable to read the pointer's image: " +
                               SystemReason(static_cast<int>(::GetLastError())));
    }
  }
  ~IconBitmaps() {
    if (info_.hbmMask != nullptr) ::DeleteObject(info_.hbmMask);
    if (info_.hbmColor != nullptr) ::DeleteObject(info_.hbmColor);
  }
  IconBitmaps(const IconBitmaps&) = delete;
  IconBitmaps& operator=(const IconBitmaps&) = delete;

  const ICONINFO& info() const { return info_; }

 private:
  ICONINFO info_{};
};

SIZE BitmapSize(HBITMAP bitmap) {
  BITMAP description{};
  if (bitmap == nullptr || ::GetObjectW(bitmap, sizeof(description), &description) == 0) {
    throw std::runtime_error("Unable to read the pointer's image: its bitmap cannot be examined");
  }
  return {description.bmWidth, description.bmHeight};
}

}  // namespace

// The cursor is drawn as the system draws it (mask, colour, alpha, whatever
// its kind) once on black and once on white. Over black a pixel gives its
// premultiplied colour; over white that plus what shows through, so the
// difference is 255 - alpha. A pixel brighter over black than over white
// turns the screen over.
CursorImage CursorImageOf(HCURSOR cursor) {
  const IconBitmaps bitmaps(cursor);
  const ICONINFO& info = bitmaps.info();
  SIZE size{};
  if (info.hbmColor != nullptr) {
    size = BitmapSize(info.hbmColor);
  } else {
    // A monochrome cursor's mask holds the AND mask above the XOR one.
    size = BitmapSize(info.hbmMask);
    size.cy /= 2;
  }
  if (size.cx <= 0 || size.cy <= 0) throw std::runtime_error("Unable to read the pointer's image: it is empty");

  const DibCanvas on_black(size.cx, size.cy, 0x00);
  const DibCanvas on_white(size.cx, size.cy, 0xFF);
  for (const DibCanvas* canvas : {&on_black, &on_white}) {
    if (!::DrawIconEx(canvas->dc(), 0, 0, cursor, size.cx, size.cy, 0, nullptr, DI_NORMAL)) {
      throw std::runtime_error("Unable to draw the pointer's image: " +
                               SystemReason(static_cast<int>(::GetLastError())));
    }
  }
  ::GdiFlush();

  CursorImage image;
  image.width = size.cx;
  image.height = size.cy;
  image.hot_x = static_cast<int>(info.xHotspot);
  image.hot_y = static_cast<int>(info.yHotspot);
  image.argb.resize(static_cast<std::size_t>(size.cx) * static_cast<std::size_t>(size.cy));
  for (int y = 0; y < size.cy; ++y) {
    const std::uint8_t* black = on_black.pixels() + static_cast<std::size_t>(y) * on_black.stride();
    const std::uint8_t* white = on_white.pixels() + static_cast<std::size_t>(y) * on_white.stride();
    std::uint32_t* out = image.argb.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(size.cx);
    for (int x = 0; x < size.cx; ++x, black += kBytesPerPixel, white += kBytesPerPixel) {
      int through = 0;  // how much of the screen shows through: 255 - alpha
      bool turns_over = false;
      for (const int channel : {kBlue, kGreen, kRed}) {
        const int difference = white[channel] - black[channel];
        if (difference < 0) turns_over = true;
        through = std::max(through, difference);
      }
      if (turns_over) {
        out[x] = 0xFF000000u;
        continue;
      }
      const unsigned alpha = 255u - static_cast<unsigned>(through);
      // Premultiplied: no channel above its alpha.
      const auto channel = [alpha](std::uint8_t value) { return std::min<unsigned>(value, alpha); };
      out[x] = alpha << 24 | channel(black[kRed]) << 16 | channel(black[kGreen]) << 8 | channel(black[kBlue]);
    }
  }
  return image;
}

}  // namespace pelvar::capture::gdi
