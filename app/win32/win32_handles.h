#pragma once

// Owners of the GDI and USER handles the window makes.

#include <windows.h>

#include <memory>
#include <type_traits>

namespace pelvar::app::win32 {

struct GdiObjectDelete {
  void operator()(HGDIOBJ object) const noexcept { ::DeleteObject(object); }
};
struct IconDelete {
  void operator()(HICON icon) const noexcept { ::DestroyIcon(icon); }
};
struct MenuDelete {
  void operator()(HMENU menu) const noexcept { ::DestroyMenu(menu); }
};

using UniqueFont = std::unique_ptr<std::remove_pointer_t<HFONT>, GdiObjectDelete>;
using UniqueBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDelete>;
using UniqueBrush = std::unique_ptr<std::remove_pointer_t<HBRUSH>, GdiObjectDelete>;
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDelete>;
using UniqueMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDelete>;

// A screen DC for measuring, released at the end of the scope.
class ScreenDc {
 public:
  ScreenDc() : dc_(::GetDC(nullptr)) {}
  ~ScreenDc() {
    if (dc_ != nullptr) ::ReleaseDC(nullptr, dc_);
  }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

}  // namespace pelvar::app::win32
