#pragma once

// A fake screen source for the tests of the sharing session and the window:
// a small white screen with a black pointer square, whose status a test sets
// from a thread of its own, as a desktop portal does.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/frame.h"
#include "app/capture/screen_source.h"
#include "app/sharing_session.h"

namespace pelvar::test {

// What a fake source went through; the test keeps it when the session lets
// the source go.
struct SourceLog {
  bool alive = true;
  int grabs = 0;
  int pointer_reads = 0;
  int releases = 0;
  bool fail = false;  // every grab throws
  // Whether the source says if the screen changed since its last grab (as
  // X11 with DAMAGE does); this fake screen never changes.
  bool tells_changes = false;
  // Whom the source tells of its news (the session's listener).
  capture::StatusListener listener;

  capture::SourceStatus Status() const;
  // The desktop's answer: sets the status and tells the listener, from a
  // thread of its own (joined before this returns).
  void Answer(capture::SourceState state, const std::string& reason = {});
  // The desktop's first picture has come: has_picture, told as Answer does.
  void FirstPicture();

  mutable std::mutex mutex;
  capture::SourceStatus status;  // under `mutex`
};

// A 64 x 48 white screen with a black 8 x 8 pointer square at (40, 8).
class FakeSource : public capture::CaptureSource {
 public:
  explicit FakeSource(std::shared_ptr<SourceLog> log);
  ~FakeSource() override;
  capture::ScreenChange ChangeSinceLastGrab() override;
  capture::GrabbedFrame Grab() override;
  std::optional<capture::Pointer> ReadPointer() override;
  void ReleaseUntilNextGrab() noexcept override;
  capture::SourceStatus Status() const override;

 private:
  std::shared_ptr<SourceLog> log_;
  capture::Frame frame_;
};

// Makes fake sources for a session and keeps what they went through.
struct FakeSources {
  // The factory to give the session or the window; it refers to this object.
  app::SourceFactory Factory();

  // The status of the sources made: sharing at once, as the X source is, or
  // asking the desktop first, as the portal source does.
  capture::SourceState first_state = capture::SourceState::kSharing;
  std::string first_reason;
  bool fail = false;  // the factory throws
  bool tell_changes = false;  // the sources made answer as X11 with DAMAGE does
  int made = 0;
  std::int32_t speed = 0;  // the Speed the factory was last given
  std::vector<std::shared_ptr<SourceLog>> logs;
};

}  // namespace pelvar::test
