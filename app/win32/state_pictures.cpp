/*
 * Draws a sharing state's square into a 32-bit DIB section: a one-pixel border in kStateFrame
 * around the state's kStateFill colour. StateBitmap returns that bitmap as it is, and StateIcon
 * pairs it with an all-zero monochrome mask to make an icon. Any GDI failure throws
 * std::runtime_error.
 */
#include "app/win32/state_pictures.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "app/capture/gdi/gdi_handles.h"
#include "app/state_colours.h"

namespace pelvar::app::win32 {

namespace {

// A top-down 32-bit DIB section filled with the state's square, fully opaque.
UniqueBitmap SquareBitmap(int state, int side) {
  const BITMAPINFO info = capture::gdi::TopDown32BitDib(side, side);
  void* bits = nullptr;
  UniqueBitmap bitmap(::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap || bits == nullptr) throw std::runtime_error("Cannot draw the state picture");
  const Rgb fill = kStateFill.at(static_cast<std::size_t>(state));
  auto* pixels = static_cast<std::uint32_t*>(bits);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const bool frame = x == 0 || y == 0 || x == side - 1 || y == side - 1;
      const Rgb c = frame ? kStateFrame : fill;
      // Packs as 0xAARRGGBB with alpha FF, so every pixel is opaque; red 255, green 0, blue 0
      // gives 0xFFFF0000.
      pixels[y * side + x] = 0xFF000000u | (std::uint32_t{c.red} << 16) | (std::uint32_t{c.green} << 8) | c.blue;
    }
  }
  return bitmap;
}

}  // namespace

UniqueBitmap StateBitmap(int state, int side) { return SquareBitmap(state, side); }

UniqueIcon StateIcon(int state, int side) {
  UniqueBitmap colour = SquareBitmap(state, side);
  // All of the square is shown: the mask is all zeros.
  UniqueBitmap mask(::CreateBitmap(side, side, 1, 1, nullptr));
  if (!mask) throw std::runtime_error("Cannot draw the state picture");
  // Monochrome rows are padded to 16-bit words: side 20 gives (35/16)*2 = 4 bytes a row, 80 bytes
  // in all.
  const std::size_t mask_bytes = static_cast<std::size_t>((side + 15) / 16 * 2) * side;
  std::string zeros(mask_bytes, '\0');
  ::SetBitmapBits(mask.get(), static_cast<LONG>(zeros.size()), zeros.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour.get();
  info.hbmMask = mask.get();
  // CreateIconIndirect copies both bitmaps, so colour and mask may be freed on return.
  UniqueIcon icon(::CreateIconIndirect(&info));
  if (!icon) throw std::runtime_error("Cannot make the state icon");
  return icon;
}

}  // namespace pelvar::app::win32
