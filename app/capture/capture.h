#pragma once

#include <string>

#include "app/capture/frame.h"
#include "app/capture/frame_signal.h"
#include "app/capture/screen_source.h"
#include "app/capture/still_frame_rule.h"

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

// What a capture tick did with the frame file.
enum class TickResult { kWritten, kKept };

// One tick of a sharing run: CaptureScreen's steps, but the file is written
// only when the frame would differ from what it holds (the rule of
// StillFrameRule, docs/capture.md), and nothing is grabbed when the source
// can tell that nothing changed. Throws as CaptureScreen does; after a throw
// the next tick writes. With a `signal`, a frame written is then named in
// it (FrameSignal::FrameWritten), after the frame file was replaced.
TickResult CaptureTick(ScreenSource& screen, PointerSource& pointer, StillFrameRule& rule, const std::string& FileName,
                       const FrameSettings& settings, FrameSignal* signal = nullptr);

// The same with the screen and pointer of one source.
inline TickResult CaptureTick(CaptureSource& source, StillFrameRule& rule, const std::string& FileName,
                              const FrameSettings& settings, FrameSignal* signal = nullptr) {
  return CaptureTick(source, source, rule, FileName, settings, signal);
}

}  // namespace pelvar::capture
