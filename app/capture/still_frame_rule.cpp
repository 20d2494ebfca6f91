/*
 * Remembers the inputs of the last write and sends a tick to write whenever any of them differs.
 * For sources that cannot tell changes, KeepPixels keeps a packed copy of the last grab so that a
 * kCompare tick can compare pixels. Forget clears the record before a write that may fail, and
 * Written sets it again.
 */
#include "app/capture/still_frame_rule.h"

#include <cstring>

namespace pelvar::capture {

namespace {

std::size_t RowBytes(int width) { return static_cast<std::size_t>(width) * kBytesPerPixel; }

}  // namespace

TickPlan StillFrameRule::Plan(ScreenChange screen, const FrameSettings& settings, const std::optional<Pointer>& pointer,
                              const std::optional<FileIdentity>& file) const {
  // Every input is checked before the screen's own answer, so a kKeep can only follow identical
  // inputs.
  if (!written_) return TickPlan::kWrite;                // first tick, or the last write failed
  if (!file || *file != file_) return TickPlan::kWrite;  // deleted, or written by someone else
  if (settings != settings_) return TickPlan::kWrite;    // grey, half or pointer switched
  if (pointer != pointer_) return TickPlan::kWrite;      // moved, or another shape
  switch (screen) {
    case ScreenChange::kUnchanged:
      return TickPlan::kKeep;
    case ScreenChange::kUnknown:
      // Comparing needs the kept pixels to be those of the last write; otherwise the tick writes.
      return pixels_written_ ? TickPlan::kCompare : TickPlan::kWrite;
    case ScreenChange::kChanged:
      break;
  }
  return TickPlan::kWrite;
}

bool StillFrameRule::KeepPixels(const GrabbedFrame& grabbed) {
  const FrameView& frame = grabbed.pixels;
  const std::size_t row_bytes = RowBytes(frame.width);
  bool same = pixels_valid_ && grabbed.origin == origin_ && frame.width == width_ && frame.height == height_;
  if (!same) {
    pixels_.resize(row_bytes * static_cast<std::size_t>(frame.height));
    origin_ = grabbed.origin;
    width_ = frame.width;
    height_ = frame.height;
  }
  // Fixed before the loop so rows after the first difference are still compared, and only
  // differing rows are copied.
  const bool compare = same;
  for (int y = 0; y < frame.height; ++y) {
    std::uint8_t* kept = pixels_.data() + static_cast<std::size_t>(y) * row_bytes;
    if (compare && std::memcmp(kept, frame.Row(y), row_bytes) == 0) continue;
    std::memcpy(kept, frame.Row(y), row_bytes);
    same = false;
  }
  pixels_valid_ = true;
  return same;
}

void StillFrameRule::Forget() {
  written_ = false;
  pixels_written_ = false;
}

void StillFrameRule::Written(const FrameSettings& settings, const std::optional<Pointer>& pointer,
                             const FileIdentity& file, bool pixels_kept) {
  settings_ = settings;
  pointer_ = pointer;
  file_ = file;
  written_ = true;
  // An earlier grab's kept pixels must not stand in for a write whose grab was never kept.
  pixels_written_ = pixels_kept && pixels_valid_;
}

}  // namespace pelvar::capture
