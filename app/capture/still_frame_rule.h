#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/screen_source.h"

// Whether a capture tick must write the frame file, or whether the file
// already holds exactly the bytes the tick would write. docs/capture.md gives
// the rule and why it keeps the file byte-identical.

namespace pelvar::capture {

// A file's content as far as stat() can tell it apart: the file system object
// and its size, modification and change times. A replacement by rename gives
// a new inode; a change in place a new change time, which, unlike the
// modification time, no program can set back (utimensat itself moves it).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path` now; nothing when it does not exist or
// cannot be examined. Each system reads it its own way (posix/, windows/).
std::optional<FileIdentity> IdentifyFile(const std::string& path);

// The settings that shape a frame besides the screen.
struct FrameSettings {
  bool show_pointer = false;
  bool grey = false;
  bool half = false;

  friend bool operator==(const FrameSettings&, const FrameSettings&) = default;
};

// What a tick does.
enum class TickPlan {
  kKeep,     // the file holds what the tick would write: nothing to do
  kCompare,  // grab; keep the file when the pixels equal those of the last write
  kWrite,    // grab, encode and write
};

// Remembers what the frame file holds after each write, and decides at the
// next tick. It only ever answers kKeep when every input of the frame is the
// same as at the last write and the file is still the one written then.
class StillFrameRule {
 public:
  // Before grabbing. `screen`: what the source knows about changes since its
  // last grab; `pointer`: the pointer when the settings show it (nothing
  // otherwise, or when the source cannot tell); `file`: the frame file's
  // identity now.
  TickPlan Plan(ScreenChange screen, const FrameSettings& settings, const std::optional<Pointer>& pointer,
                const std::optional<FileIdentity>& file) const;

  // For a source that cannot tell changes, right after each grab (before the
  // pointer is drawn into it): keeps the grab's area and pixels for the next
  // ticks, copying only the rows that differ from those kept, and returns
  // whether they all were the same. When Plan said kCompare, the kept pixels
  // are those of the last write, so true means the screen did not change.
  bool KeepPixels(const GrabbedFrame& grabbed);

  // A tick that writes calls Forget before anything that may fail, and
  // Written once the file is written; `pixels_kept`: KeepPixels was given
  // this write's grab.
  void Forget();
  void Written(const FrameSettings& settings, const std::optional<Pointer>& pointer, const FileIdentity& file,
               bool pixels_kept);

 private:
  bool written_ = false;
  FrameSettings settings_;
  std::optional<Pointer> pointer_;
  FileIdentity file_;
  // The last grab given to KeepPixels (rows packed); `pixels_written_` when
  // it is the grab of the last write.
  bool pixels_valid_ = false;
  bool pixels_written_ = false;
  Point origin_;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace pelvar::capture
