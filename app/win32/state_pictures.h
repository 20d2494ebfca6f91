#pragma once

// The state pictures of the tray, the window's icon and the tray menu, drawn
// with GDI from the state colours (app/state_colours.h).

#include <windows.h>

#include "app/win32/win32_handles.h"

namespace pelvar::app::win32 {

// The square of state `state` (0 Stop, 1 Start, 2 Pause) as an icon of
// `side` pixels. Throws std::runtime_error when GDI cannot make it.
UniqueIcon StateIcon(int state, int side);

// The same square as a 32-bit bitmap for a menu entry.
UniqueBitmap StateBitmap(int state, int side);

}  // namespace pelvar::app::win32
