#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/capture/frame.h"

// What the frame capture needs of a display, behind small interfaces so that
// the steps above them run the same on any backend (and on fakes).

namespace pelvar::capture {

// The primary display's pixels and where their top-left lies in screen
// coordinates (the coordinates of the pointer's position).
struct GrabbedFrame {
  FrameView pixels;
  Point origin;
};

// The pointer: its position in screen coordinates and the image shown there.
struct Pointer {
  Point position;
  CursorImage image;

  friend bool operator==(const Pointer&, const Pointer&) = default;
};

// The connection to the display broke; a new connection may work again.
class DisplayConnectionLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a source knows about its screen since its last Grab.
enum class ScreenChange {
  kUnknown,    // it cannot tell: grab, and compare the pixels with the last grab
  kChanged,    // the pixels or the area of the primary display may have changed
  kUnchanged,  // nothing changed: a Grab now would give the pixels of the last one
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // Asked before a Grab, and cheap: whether the screen changed since the last
  // Grab (kChanged before the first). A source that is told of changes (the X
  // DAMAGE extension, a stream that delivers frames only when the screen
  // changed) answers from what it was told; one that cannot tell answers
  // kUnknown. Throws as Grab does.
  virtual ScreenChange ChangeSinceLastGrab() { return ScreenChange::kUnknown; }
  // Copies the primary display, at its size of this moment, into a frame whose
  // pixels stay valid and writable until the next Grab. Throws
  // DisplayConnectionLost when the connection broke and std::runtime_error
  // when the display cannot be read.
  virtual GrabbedFrame Grab() = 0;
};

class PointerSource {
 public:
  virtual ~PointerSource() = default;
  // Asks for the pointer ahead of ReadPointer, so that the question can
  // travel with the grab's own; a source may ignore it.
  virtual void RequestPointer() {}
  // The pointer as the display shows it now; nothing when the display cannot
  // tell. Throws DisplayConnectionLost when the connection broke.
  virtual std::optional<Pointer> ReadPointer() = 0;
};

// How far a source has come in getting the screen. The X and Null sources
// need nobody's consent and share from the start; a desktop portal first asks
// the user, who may decline, and the desktop may end the sharing later.
enum class SourceState {
  kAsking,   // asking the desktop; its chooser may be on the screen for minutes
  kSharing,  // the screen is given (pictures come, the first one shortly)
  kRefused,  // the presenter declined or closed the chooser
  kFailed,   // the sharing could not start: see `reason`
  kEnded,    // the desktop ended the sharing after it started: see `reason`
};

struct SourceStatus {
  SourceState state = SourceState::kSharing;
  std::string reason;  // what happened, for kFailed and kEnded
  // What the desktop gave to skip its question next time (empty until the
  // consent, and where the desktop gives none); the newest one is kept.
  std::string restore_token;
  bool has_picture = false;  // the first picture arrived
};

// Told of changes of a source's status, on a thread of the source's own: it
// must hand the news over to its owner's thread and must not destroy the
// source.
using StatusListener = std::function<void(const SourceStatus&)>;

// A screen with its pointer, as one sharing run captures it. The sharing
// session gets one from the loader (source_loader.h) at Start, keeps it
// through Pause and lets it go at Stop; so a source may hold what it took
// long to get, such as the user's consent to share the screen.
class CaptureSource : public ScreenSource, public PointerSource {
 public:
  // Sharing pauses: lets go of what the next Grab can take up again cheaply
  // (the X source drops its connection and shared memory). Never throws.
  virtual void ReleaseUntilNextGrab() noexcept {}
  // Where the source stands. A source that asks nobody shares from the start.
  virtual SourceStatus Status() const { return {}; }
};

}  // namespace pelvar::capture
