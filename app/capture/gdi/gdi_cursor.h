#pragma once

#include <windows.h>

#include "app/capture/frame.h"

namespace pelvar::capture::gdi {

// The image of `cursor` at its own size, as premultiplied ARGB with its hot
// spot, for the shared overlay (DrawCursor). Colour cursors with an alpha
// channel keep their alpha; cursors without one (monochrome ones, and colour
// ones with an AND mask) take it from the mask: opaque where the mask keeps
// the cursor's pixel, transparent where it keeps the screen's. Pixels that
// turn the screen's colours over (the XOR of a monochrome I-beam) have no
// ARGB form: they are drawn opaque black. Throws std::runtime_error when the
// cursor cannot be read.
CursorImage CursorImageOf(HCURSOR cursor);

}  // namespace pelvar::capture::gdi
