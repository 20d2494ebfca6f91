#include "app/capture/x11/x11_source.h"

#include <utility>

#include "app/capture/x11/xcb_display.h"

namespace pelvar::capture {

X11Source::X11Source(std::string name) : name_(std::move(name)) {}

X11Source::~X11Source() = default;

XcbDisplay& X11Source::Display() {
  // Connected() reads what the server sent without writing, so a dead socket
  // is noticed here rather than in the middle of a grab.
  if (display_ && !display_->Connected()) display_.reset();
  if (!display_) display_ = std::make_unique<XcbDisplay>(name_);
  return *display_;
}

template <class Step>
auto X11Source::OnDisplay(Step&& step) {
  try {
    return step(Display());
  } catch (const DisplayConnectionLost&) {
    display_.reset();
    throw;
  }
}

ScreenChange X11Source::ChangeSinceLastGrab() {
  return OnDisplay([](XcbDisplay& display) { return display.ChangeSinceLastGrab(); });
}

GrabbedFrame X11Source::Grab() {
  return OnDisplay([](XcbDisplay& display) { return display.Grab(); });
}

void X11Source::RequestPointer() {
  OnDisplay([](XcbDisplay& display) { display.RequestPointer(); });
}

std::optional<Pointer> X11Source::ReadPointer() {
  return OnDisplay([](XcbDisplay& display) { return display.ReadPointer(); });
}

void X11Source::ReleaseUntilNextGrab() noexcept { display_.reset(); }

}  // namespace pelvar::capture
