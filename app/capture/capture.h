#pragma once

#include <string>

#include "app/capture/frame.h"
#include "app/capture/screen_source.h"
#include "app/capture/still_frame_rule.h"

namespace pelvar::capture {

// Grabs the primary display of the X server named by $DISPLAY into a frame,
// draws the pointer (ShowMouse), blanks the right half (Half), encodes it as a
// JPEG of quality 90, colour or grey (GrayScale), and replaces FileName whole.
// Throws std::runtime_error; "Unable to create file \"...\": ..." when the file
// cannot be written, and then the old file stays as it was.
//
// The connection to the display and the shared memory of the grab are kept
// from one call to the next (opened again when $DISPLAY changes, the
// connection breaks or the size changes); ReleaseCaptureDisplay lets them go.
void CaptureScreen(const std::string& FileName, bool ShowMouse, bool GrayScale, bool Half);

// Writes the stop image, a plain grey (128, 128, 128) 320 x 240 colour JPEG,
// to FileName. Throws std::runtime_error as CaptureScreen does.
void MakeStopImage(const std::string& FileName);

// CaptureScreen's steps on any sources: grab, pointer (when ShowMouse and the
// source can tell), right half black (Half), encode, replace the file.
void CaptureScreenFrom(ScreenSource& screen, PointerSource& pointer, const std::string& FileName, bool ShowMouse,
                       bool GrayScale, bool Half);

// What a capture tick did with the frame file.
enum class TickResult { kWritten, kKept };

// One tick of a sharing run: CaptureScreenFrom's steps, but the file is
// written only when the frame would differ from what it holds (the rule of
// StillFrameRule, docs/capture.md), and nothing is grabbed when the source
// can tell that nothing changed. Throws as CaptureScreen does; after a throw
// the next tick writes.
TickResult CaptureTick(ScreenSource& screen, PointerSource& pointer, StillFrameRule& rule, const std::string& FileName,
                       const FrameSettings& settings);

// Closes the display connection and frees the shared memory that
// CaptureScreen keeps (for when sharing stops); the next call opens them again.
void ReleaseCaptureDisplay();

}  // namespace pelvar::capture
