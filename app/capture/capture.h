#pragma once

#include <string>

#include "app/capture/frame.h"
#include "app/capture/screen_source.h"

namespace pelvar::capture {

// Grabs the primary display from `screen` into a frame, draws the pointer of
// `pointer` (ShowMouse, when the source can tell), blanks the right half
// (Half), encodes it as a JPEG of quality 90, colour or grey (GrayScale), and
// replaces FileName whole. Throws what the sources throw, and
// std::runtime_error "Unable to create file \"...\": ..." when the file cannot
// be written; then the old file stays as it was.
void CaptureScreen(ScreenSource& screen, PointerSource& pointer, const std::string& FileName, bool ShowMouse,
                   bool GrayScale, bool Half);

// The same with the screen and pointer of one source.
inline void CaptureScreen(CaptureSource& source, const std::string& FileName, bool ShowMouse, bool GrayScale,
                          bool Half) {
  CaptureScreen(source, source, FileName, ShowMouse, GrayScale, Half);
}

// Writes the stop image, a plain grey (128, 128, 128) 320 x 240 colour JPEG,
// to FileName. Throws std::runtime_error as CaptureScreen does.
void MakeStopImage(const std::string& FileName);

}  // namespace pelvar::capture
