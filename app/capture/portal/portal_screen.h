#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/capture/screen_source.h"

// The screen of a Wayland desktop, as its ScreenCast portal
// (org.freedesktop.portal.ScreenCast) shares it with the user's consent: a
// PipeWire video stream of one monitor. See docs/capture.md.

namespace pelvar::capture {

using namespace std::chrono_literals;

// What to ask the desktop for.
struct PortalRequest {
  // The pointer: drawn from the stream's cursor metadata where the desktop
  // offers it (whether it is drawn is then decided at each grab), else
  // embedded in the picture when true, else left out.
  bool show_pointer = true;
  // The capture interval in milliseconds: the stream is asked for at most
  // 1000 / interval pictures a second.
  int interval_ms = 500;
  // The token the desktop gave at the previous Start; with it the desktop
  // may share the same monitor again without asking. Empty the first time.
  std::string restore_token;
  // How long after the consent the first picture may take before the
  // sharing counts as failed.
  std::chrono::milliseconds first_picture_deadline = 10s;
};

// How the pointer reaches the pictures.
enum class PortalPointer { kNone, kEmbedded, kMetadata };

// Shares a monitor through the ScreenCast portal. The constructor starts
// asking at once and returns without waiting: all D-Bus and PipeWire work
// runs on a thread of the source's own (a private GLib main context with the
// PipeWire loop in it), so the desktop's answer, which may take minutes,
// blocks nothing. Every public member may be called from any one thread
// (the app's window thread); the destructor ends the session.
//
// The stream sends a picture only when the screen changes; the source keeps
// the newest one and gives it to every Grab.
//
// Its status starts as kAsking; the listener is called on the source's own
// thread after each change (not for has_picture alone, except the first
// picture).
class PortalScreen final : public CaptureSource {
 public:
  explicit PortalScreen(PortalRequest request, StatusListener listener = {});
  ~PortalScreen() override;
  PortalScreen(const PortalScreen&) = delete;
  PortalScreen& operator=(const PortalScreen&) = delete;

  SourceStatus Status() const override;
  // How the pointer comes; known once the status is kSharing.
  PortalPointer pointer_mode() const;

  // The newest picture, copied into a frame that stays valid until the next
  // Grab; origin 0, 0. Throws NoPictureYet before the first picture, and
  // std::runtime_error with the reason when the sharing failed or ended
  // before any picture came.
  GrabbedFrame Grab() override;
  // Whether the stream brought a picture since the last Grab.
  ScreenChange ChangeSinceLastGrab() override;
  // The pointer from the stream's metadata (position in the picture's
  // coordinates, its image and hot spot); nothing when the pointer is
  // embedded, left out or off this monitor.
  std::optional<Pointer> ReadPointer() override;

 private:
  class Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace pelvar::capture
