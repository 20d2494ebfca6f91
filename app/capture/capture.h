#pragma once

#include <string>

namespace pelvar::capture {

// Grabs the primary display of the X server named by $DISPLAY into a frame,
// draws the pointer (ShowMouse), blanks the right half (Half), encodes it as a
// JPEG of quality 90, colour or grey (GrayScale), and replaces FileName whole.
// Throws std::runtime_error; "Unable to create file \"...\": ..." when the file
// cannot be written, and then the old file stays as it was.
void CaptureScreen(const std::string& FileName, bool ShowMouse, bool GrayScale, bool Half);

// Writes the stop image, a plain grey (128, 128, 128) 320 x 240 colour JPEG,
// to FileName. Throws std::runtime_error as CaptureScreen does.
void MakeStopImage(const std::string& FileName);

}  // namespace pelvar::capture
